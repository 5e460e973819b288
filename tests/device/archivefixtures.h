#pragma once

#include "tests/support/testtools.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

// The test archives are written by Python's zipfile (make_archives.py), not by
// our own code. Every file in them holds "content of " + its name. Where no
// Python runs (the Windows build under Wine), $LOOM_TEST_ARCHIVES names a
// folder the script has filled beforehand, and its archives are copied.
inline bool makeTestArchives(const QString &folder, QString *errorText)
{
    const QString made = qEnvironmentVariable("LOOM_TEST_ARCHIVES");
    if (!made.isEmpty()) {
        const QStringList names = QDir(made).entryList({QStringLiteral("*.zip")}, QDir::Files);
        for (const QString &name : names) {
            if (!QFile::copy(made + QLatin1Char('/') + name, folder + QLatin1Char('/') + name)) {
                *errorText = QStringLiteral("cannot copy %1 from %2").arg(name, made);
                return false;
            }
        }
        if (names.isEmpty())
            *errorText = QStringLiteral("no archives in ") + made;
        return !names.isEmpty();
    }
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(LOOM_SOURCE_DIR "/tests/device/make_archives.py"), folder});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        *errorText = python.errorString() + QString::fromUtf8(python.readAllStandardError());
        return false;
    }
    return true;
}

inline QByteArray archivedContent(const QString &name)
{
    return QByteArrayLiteral("content of ") + name.toUtf8();
}
