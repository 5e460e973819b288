/*
 * Chooses the folder the product is installed to and keeps that choice in the settings store. The
 * suggestion passes through productInstallDirectory whether it comes from the saved path, the
 * environment or the home folder. A path that normalises to nothing stays empty there, which is
 * how the default moves past a missing saved choice.
 */
#include "wizard/installfolder.h"

#include "app/installdirectory.h"
#include "app/languageutilities.h"
#include "app/productprofile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
const QString kTargetPathKey = QStringLiteral("Install/TargetPath");

// The caller owns the returned object.
QSettings *openWizardSettings()
{
    return new QSettings(QStringLiteral("Tandrel"), languageSettingsApplicationName());
}
} // namespace

QString productInstallDirectory(const QString &folder)
{
    const QString cleaned = normalizeInstallDirectory(folder);
    if (cleaned.isEmpty())
        return cleaned;
    const QString last = cleaned.section(QLatin1Char('/'), -1);
    if (last.compare(ProductProfile::productAppName(), Qt::CaseInsensitive) == 0)
        return cleaned;
    // A root such as "D:/" already ends in a slash, so cleanPath has to collapse the doubled one.
    return QDir::cleanPath(cleaned + QLatin1Char('/') + ProductProfile::productAppName());
}

QString defaultInstallDirectory()
{
    const QString saved = productInstallDirectory(savedInstallDirectory());
    if (!saved.isEmpty())
        return saved;
    // For a 32-bit process on 64-bit Windows, ProgramFiles names the x86 folder, so ProgramW6432
    // is asked first.
    QString base = qEnvironmentVariable("ProgramW6432").trimmed();
    if (base.isEmpty())
        base = qEnvironmentVariable("ProgramFiles").trimmed();
    if (base.isEmpty())
        base = QDir::homePath();
    return productInstallDirectory(base);
}

QString nearestExistingFolder(const QString &path)
{
    QString current = normalizeInstallDirectory(path);
    while (!current.isEmpty() && !QFileInfo(current).isDir()) {
        const QString parent = QFileInfo(current).path();
        // A root is its own parent; without this break a missing drive would loop forever.
        if (parent == current)
            break;
        current = parent;
    }
    if (current.isEmpty() || !QFileInfo(current).isDir())
        return QDir::homePath();
    return current;
}

QString savedInstallDirectory()
{
    QScopedPointer<QSettings> settings(openWizardSettings());
    return settings->value(kTargetPathKey).toString();
}

void saveInstallDirectory(const QString &path)
{
    QScopedPointer<QSettings> settings(openWizardSettings());
    settings->setValue(kTargetPathKey, path);
    settings->sync();
}
