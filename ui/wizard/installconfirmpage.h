#pragma once

#include "app/failure.h"
#include "net/documentsignature.h"
#include "wizard/devicecatalog.h"
#include "wizard/resourcepackconfig.h"
#include "ui/wizard/wizardpageframe.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QWidget>

#include <functional>

class DownloadManager;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// Where the page reads the core manifest and the pack configuration; the
// build's addresses unless a test points them elsewhere.
struct InstallContentSources
{
    QString coreManifestUrl;
    QString profileDataUrl;
    static InstallContentSources fromProductProfile();
};

// The wizard's third page: what will be installed (the core software and one
// resource pack per matching device) and where.
class InstallConfirmPage : public QWidget
{
    Q_OBJECT
public:
    explicit InstallConfirmPage(QWidget *parent = nullptr,
                                const InstallContentSources &sources = InstallContentSources::fromProductProfile());

    DownloadManager *downloadManager() const { return m_manager; }

    void setDevices(const QList<DeviceCatalogEntry> &devices);
    QList<DeviceCatalogEntry> devices() const { return m_devices; }
    QList<ResourcePackEntry> packs() const { return m_packs; }
    // The pack configuration could not be fetched or used: no packs, by failure.
    bool packConfigurationFailed() const { return m_packConfigurationFailed; }
    QStringList unmatchedDeviceNames() const { return m_unmatchedDeviceNames; }
    QStringList pendingSizeUrls() const { return m_pendingSizeUrls; }
    QStringList matchedDeviceNames() const;

    void loadInstallContent();
    void rebuildDeviceChips();

    QString installPath() const;
    void setInstallPath(const QString &path);
    void refreshInstalledState();
    void browseInstallFolder();
    // The folder dialog Browse opens (title, start folder -> choice); tests replace it.
    using FolderChooser = std::function<QString(QWidget *parent, const QString &title, const QString &startFolder)>;
    void setFolderChooser(FolderChooser chooser) { m_folderChooser = std::move(chooser); }

    QLabel *statusLabel() const { return m_frame.status; }
    QPushButton *nextButton() const { return m_nextButton; }
    QPushButton *browseButton() const { return m_browseButton; }

signals:
    void backRequested();
    void nextRequested();
    void installPathChanged(const QString &path);
    void downloadStarted(const QString &url, const QString &filePath);
    void downloadProgress(const QString &url, qlonglong bytesReceived, qlonglong bytesTotal);
    void downloadFinished(const QString &url, const QString &filePath);
    void downloadFailed(const QString &url, const QString &errorString);

private:
    void buildLayout();
    void checkCoreSoftware();
    void onDataReady(const QString &url, const QByteArray &data);
    void onDataFailed(const QString &url, ErrorKind kind, const QString &errorString);
    void onSizeReady(const QString &url, qlonglong byteCount);
    void onSizeFailed(const QString &url, ErrorKind kind, const QString &errorString);
    void parseCoreManifest(const QByteArray &data);
    void parseResourceConfiguration(const QByteArray &data);
    void resourceConfigurationArrived();
    void afterSizeAnswer();
    void showMatchedText();
    void setStatus(const QString &key, const QString &text, const QVariant &arg = QVariant());

    InstallContentSources m_sources;
    DownloadManager *m_manager = nullptr;
    QList<DeviceCatalogEntry> m_devices;
    QList<ResourcePackEntry> m_packs;
    bool m_packConfigurationFailed = false;
    QStringList m_unmatchedDeviceNames;
    QStringList m_pendingSizeUrls;
    // With signed documents the configuration waits for its signature too.
    SignedDocumentWait m_configuration;

    WizardPageFrame m_frame;
    QHBoxLayout *m_chipRow = nullptr;
    QLineEdit *m_pathEdit = nullptr;
    QPushButton *m_browseButton = nullptr;
    QPushButton *m_backButton = nullptr;
    QPushButton *m_nextButton = nullptr;
    FolderChooser m_folderChooser;
};
