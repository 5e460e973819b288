#pragma once

#include "tests/support/testtools.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

// The test archives are written by Python's zipfile (make_archives.py), not by
// our own code. Every file in them holds "content of " + its name.
inline bool makeTestArchives(const QString &folder, QString *errorText)
{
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
