/*
 * Turns an installation folder and a version into a list of registry values and has them written
 * together with the shortcuts as one unit. registerProduct hands over to registerLoomProduct,
 * which checks the registry and the executable, renders the list from loomRegistrationValues as
 * registry text and passes that text on with createShortcuts as the last step. Nothing is kept
 * between calls; a failure comes back as false with a message in errorText.
 */
#include "update/productregistration.h"

#include "app/failure.h"
#include "app/productprofile.h"
#include "update/productshortcuts.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The maker as the list of installed programs shows it.
const QString kPublisher = QStringLiteral("Norwick");
// Ends in a backslash so that the product's key name can be appended directly.
const QString kUninstallKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");

RegistryTemplateValue value(RegistryRoot root, const QString &subKey, const QString &name, const QString &data)
{
    return RegistryTemplateValue{root, subKey, name, data};
}

// Resolves against the current directory and cleans before switching separators, so
// C:/Loom/./a.exe becomes C:\Loom\a.exe on Windows.
QString nativeAbsolutePath(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

} // namespace

QList<RegistryTemplateValue> loomRegistrationValues(const QString &installDirectory, const QString &exe,
                                                    const QString &declaredVersion)
{
    using namespace ProductProfile;
    const QString app = productAppName();
    // The executable in quotes, then the quoted placeholder for the opened file.
    const QString command = QStringLiteral("\"%1\" \"%2\"").arg(exe, QStringLiteral("%1"));
    const QString uninstall = kUninstallKey + app;
    const RegistryRoot classes = RegistryRoot::ClassesRoot;
    const RegistryRoot machine = RegistryRoot::LocalMachine;
    // An empty name stands for a key's default value. "URL Protocol" carries empty data because
    // Windows looks for the presence of that value when it treats a key as a protocol handler.
    // Both package types reuse the command, with their own argument after the file placeholder.
    return {
        value(classes, app, QString(), QStringLiteral("URL:%1 Protocol").arg(app)),
        value(classes, app, QStringLiteral("URL Protocol"), QString()),
        value(classes, app + QStringLiteral("\\shell\\open\\command"), QString(), command),
        value(classes, QStringLiteral(".zBoardPlugin\\shell\\open\\command"), QString(),
              command + QLatin1Char(' ') + pluginPackageArgument()),
        value(classes, QStringLiteral(".zBoardTheme\\shell\\open\\command"), QString(),
              command + QLatin1Char(' ') + themePackageArgument()),
        value(machine, uninstall, QStringLiteral("DisplayName"), productDisplayName()),
        value(machine, uninstall, QStringLiteral("DisplayVersion"), declaredVersion),
        value(machine, uninstall, QStringLiteral("Publisher"), kPublisher),
        value(machine, uninstall, QStringLiteral("InstallLocation"), nativeAbsolutePath(installDirectory)),
        value(machine, uninstall, QStringLiteral("DisplayIcon"), exe),
        value(machine, uninstall, QStringLiteral("UninstallString"),
              nativeAbsolutePath(installDirectory + QLatin1Char('/') + uninstallerFileName())),
        value(machine, uninstall, QStringLiteral("UninstallType"), QStringLiteral("Uninstall")),
    };
}

bool registerLoomProduct(const QString &installDirectory, const QString &declaredVersion, QString *errorText)
{
    using namespace ProductProfile;
    QString error;
    if (!loomRegistryAvailable(&error)) {
        setError(errorText, error);
        return false;
    }
    const QString exe = nativeAbsolutePath(installDirectory + QLatin1Char('/') + productExecutableName());
    // A relative folder would be resolved against the current directory and an empty one would
    // yield a path at the root, so both are refused even if a file happens to exist there. exe is
    // built before the test so that the message can name it.
    if (installDirectory.isEmpty() || QDir::isRelativePath(QDir::fromNativeSeparators(installDirectory))
        || !QFileInfo(exe).isFile()) {
        setError(errorText, QStringLiteral("Loom executable missing: %1").arg(exe));
        return false;
    }
    // The list travels as text, so every value is quoted here and parsed back before anything is
    // written.
    const QString text = registryTemplateText(loomRegistrationValues(installDirectory, exe, declaredVersion));
    // The shortcuts belong to the registration: when they fail, the values are
    // taken back too, so a failed registration leaves the registry as it was.
    return applyRegistryTextThen(
        text,
        [&](QString *shortcutError) {
            return createShortcuts(installDirectory, productExecutableName(), productDisplayName(), shortcutError);
        },
        errorText);
}

bool registerProduct(const QString &installDirectory, const QString &targetVersion, const QString &declaredVersion,
                     QString *errorText)
{
    Q_UNUSED(targetVersion)
    return registerLoomProduct(installDirectory, declaredVersion, errorText);
}
