/*
 * Reads what is installed from the files in the installation folder, shows it in a small window
 * and hands an update over to the downloader. The data read once by read() travels as a plain
 * struct: the window keeps a copy and passes it to startDownloaderUpdate() when a button is
 * clicked. That function runs the downloader from a temporary folder, and the window quits the
 * program only if the start succeeded. recordLaunch() has to run before the window is built,
 * because the label shows the count as it stands then.
 */
#include "sampleproductwindow.h"

#include "productplatform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace {

const QString kDownloaderName = QStringLiteral(LOOM_DOWNLOADER_FILE_NAME);
const QString kAppName = QStringLiteral("TandrelLoom");

} // namespace

SampleProductInstallation SampleProductInstallation::read(const QString &installDirectory)
{
    SampleProductInstallation installation;
    // Cleaning removes a trailing slash, which the next line depends on: for "/opt/loom/" the
    // parent would come out as "/opt/loom" itself, while for "/opt/loom" it is "/opt".
    installation.installDirectory = QDir::cleanPath(QFileInfo(installDirectory).absoluteFilePath());
    installation.installBasePath = QFileInfo(installation.installDirectory).absolutePath();

    QFile manifest(installation.installDirectory + QStringLiteral("/.update/installed-manifest.json"));
    if (manifest.open(QIODevice::ReadOnly)) {
        // Reads at most 1 MiB (1 << 20 bytes). A missing, cut off or malformed document yields an
        // empty object, so the version stays empty and the release stays -1 without an error.
        const QJsonObject object = QJsonDocument::fromJson(manifest.read(1 << 20)).object();
        installation.version = object.value(QStringLiteral("installedVersion")).toString();
        if (object.value(QStringLiteral("releaseId")).isDouble())
            installation.releaseId = qint64(object.value(QStringLiteral("releaseId")).toDouble());
    }
    QFile note(installation.installDirectory + QStringLiteral("/release.txt"));
    if (note.open(QIODevice::ReadOnly | QIODevice::Text))
        installation.releaseNote = QString::fromUtf8(note.read(4096)).trimmed();
    return installation;
}

void SampleProductInstallation::recordLaunch()
{
    QSettings settings(installDirectory + QStringLiteral("/settings/user.ini"), QSettings::IniFormat);
    // A missing file or key counts as 0, so the first start stores 1.
    launchCount = settings.value(QStringLiteral("launches"), 0).toInt() + 1;
    settings.setValue(QStringLiteral("launches"), launchCount);
}

// Returns false with errorText filled in, which must therefore not be null; copyPath is written
// only on success. Each failure after the temporary folder exists removes that folder again.
bool startDownloaderUpdate(const SampleProductInstallation &installation, const QString &languageCode,
                           bool simplicity, QString *copyPath, QString *errorText)
{
    const QString source = installation.installDirectory + QLatin1Char('/') + kDownloaderName;
    if (!QFileInfo(source).isFile()) {
        *errorText = QStringLiteral("The downloader is missing: %1").arg(QDir::toNativeSeparators(source));
        return false;
    }
    // The copy outlives this process: the downloader runs from it and may
    // replace the copy in the installation folder.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tandrel-loom-update-XXXXXX"));
    if (!folder.isValid()) {
        *errorText = QStringLiteral("Cannot create a temporary folder: %1").arg(folder.errorString());
        return false;
    }
    // From here on the folder survives this function, so every later failure path has to remove it
    // by hand.
    folder.setAutoRemove(false);
    const QString copy = folder.path() + QLatin1Char('/') + kDownloaderName;
    if (!QFile::copy(source, copy)) {
        *errorText = QStringLiteral("Cannot copy the downloader to %1").arg(QDir::toNativeSeparators(copy));
        QDir(folder.path()).removeRecursively();
        return false;
    }
    // Adds to the permissions the copy already has, so that its owner can run it.
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    const QDir installFolder(installation.installDirectory);
    for (const QString &file : downloaderRuntimeFiles(installation.installDirectory)) {
        const QString target = folder.path() + QLatin1Char('/') + file;
        // Entries may lie in subfolders, such as "platforms/x.dll", and QFile::copy does not
        // create folders, so the parent is made first.
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(installFolder.filePath(file), target)) {
            *errorText = QStringLiteral("Cannot copy the downloader's %1 to %2")
                             .arg(file, QDir::toNativeSeparators(folder.path()));
            QDir(folder.path()).removeRecursively();
            return false;
        }
    }

    // The order matters, as these are positional: application name, base path, language. The path
    // is the parent of the installation folder, not the folder itself.
    QStringList arguments{kAppName, QDir::toNativeSeparators(installation.installBasePath), languageCode};
    if (simplicity)
        arguments << QStringLiteral("--Simplicity");
    // Detached, so the downloader keeps running after this program quits. Its working directory is
    // the temporary folder, not the one being updated.
    if (!QProcess::startDetached(copy, arguments, folder.path())) {
        *errorText = QStringLiteral("Cannot start the downloader: %1").arg(QDir::toNativeSeparators(copy));
        QDir(folder.path()).removeRecursively();
        return false;
    }
    if (copyPath)
        *copyPath = copy;
    return true;
}

SampleProductWindow::SampleProductWindow(const SampleProductInstallation &installation,
                                         const QString &languageCode, QWidget *parent)
    : QWidget(parent), m_installation(installation), m_languageCode(languageCode)
{
    setWindowTitle(QStringLiteral("Tandrel Loom"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);

    auto *title = new QLabel(QStringLiteral("Tandrel Loom"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    const QString version = installation.version.isEmpty() ? QStringLiteral("unknown") : installation.version;
    // Any negative number means that no release was recorded, matching the default of -1.
    const QString release = installation.releaseId < 0 ? QStringLiteral("unknown")
                                                       : QString::number(installation.releaseId);
    auto *versionLabel = new QLabel(QStringLiteral("Installed version %1, release %2").arg(version, release), this);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    layout->addWidget(versionLabel);
    auto *launches = new QLabel(QStringLiteral("Starts in this folder: %1 (counted in settings/user.ini)")
                                    .arg(installation.launchCount), this);
    launches->setObjectName(QStringLiteral("launchLabel"));
    layout->addWidget(launches);
    if (!installation.releaseNote.isEmpty()) {
        auto *note = new QLabel(installation.releaseNote, this);
        note->setTextFormat(Qt::PlainText); // the note comes from the server
        note->setWordWrap(true);
        layout->addWidget(note);
    }
    auto *folder = new QLabel(QDir::toNativeSeparators(installation.installDirectory), this);
    folder->setStyleSheet(QStringLiteral("color: #6b7280;"));
    folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(folder);

    auto *buttons = new QHBoxLayout;
    auto *update = new QPushButton(QStringLiteral("Update"), this);
    auto *compact = new QPushButton(QStringLiteral("Update (compact window)"), this);
    update->setDefault(true);
    buttons->addWidget(update);
    buttons->addWidget(compact);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setStyleSheet(QStringLiteral("color: #b91c1c;"));
    m_statusLabel->setWordWrap(true);
    layout->addWidget(m_statusLabel);

    connect(update, &QPushButton::clicked, this, [this] { requestUpdate(false); });
    connect(compact, &QPushButton::clicked, this, [this] { requestUpdate(true); });
    // The width is fixed at 460 and only the height follows the content.
    resize(460, sizeHint().height());
}

void SampleProductWindow::requestUpdate(bool simplicity)
{
    QString errorText;
    // On failure the window stays open with the reason shown, so the user can try again; the path
    // of the copy is not needed here.
    if (!startDownloaderUpdate(m_installation, m_languageCode, simplicity, nullptr, &errorText)) {
        m_statusLabel->setText(errorText);
        return;
    }
    QApplication::quit();
}
