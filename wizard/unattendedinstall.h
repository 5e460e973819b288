#pragma once

#include "app/failure.h"
#include "net/documentsignature.h"
#include "wizard/devicecatalog.h"
#include "wizard/installjobstate.h"
#include "wizard/resourcepackconfig.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class DownloadManager;
class ManifestUpdateBackend;

// What "--install" was asked to do.
struct UnattendedInstallOptions
{
    QString installFolder;   // as given; the wizard's folder rule is applied
    QStringList deviceIds;   // catalog ids, as given
    bool detect = false;     // the connected devices instead of deviceIds
    QString languageCode;
};

// Reads "--install --dir PATH [--devices ID[,ID...] | --detect] [--language CODE]"
// (arguments without the program name). False with the reason for anything
// else: an unknown option, a missing or blank value, no folder, both
// --devices and --detect.
[[nodiscard]] bool parseUnattendedInstallArguments(const QStringList &arguments, UnattendedInstallOptions *options,
                                                   QString *errorText);

// The catalog entries named by ids (ignoring case), in the order given; false
// with the unknown id.
[[nodiscard]] bool selectCatalogDevices(const QList<DeviceCatalogEntry> &catalog, const QStringList &ids,
                                        QList<DeviceCatalogEntry> *selection, QString *errorText);

// The entries some hardware of which is present, in catalog order.
QList<DeviceCatalogEntry> connectedCatalogDevices(const QList<DeviceCatalogEntry> &catalog,
                                                  const std::function<bool(uint vid, uint pid)> &isPresent);

// The wizard's install without a window: the core software through the same
// manifest sync, one resource pack per device from the pack configuration
// (downloaded, checked and extracted into the resource cache), registration
// and shortcuts as the sync does them. Reports lines as loom-sync prints
// them and ends with finished(exitCode): 0 when the core and every pack are
// installed, 1 on any failure (after reason() lines on the error stream).
class UnattendedInstall : public QObject
{
    Q_OBJECT
public:
    struct Sources
    {
        QString coreManifestUrl;
        QString profileDataUrl;
    };

    UnattendedInstall(DownloadManager *manager, ManifestUpdateBackend *backend, const Sources &sources,
                      QObject *parent = nullptr);

    // devices: already resolved by resource detection.
    void start(const QList<DeviceCatalogEntry> &devices, const QString &installFolder);
    void cancel();

signals:
    void line(const QString &text);       // a status sentence or "progress N"
    void reason(const QString &text);     // why it fails, for the error stream
    void finished(int exitCode);

private:
    void onProfileDataPart();
    void onProfileData(const QByteArray &data);
    void startPacks();
    void reportProgress();
    void packEnded(const QString &url, bool ok, ErrorKind kind, const QString &error);
    bool packsEnded() const;
    void checkEnd();
    void failWith(const QString &text);

    DownloadManager *m_manager;
    ManifestUpdateBackend *m_backend;
    Sources m_sources;
    QList<DeviceCatalogEntry> m_devices;
    QString m_installFolder;
    QList<ResourcePackEntry> m_packs;
    InstallJobState m_job;             // the same state machine as the wizard's download page
    SignedDocumentWait m_configuration; // the configuration and, with signed documents, its signature
    bool m_configurationKnown = false; // packs decided (or none wanted)
    bool m_coreEnded = false;          // the core sync finished, failed or was not needed
    bool m_failed = false;
    bool m_ended = false;
    bool m_cancelled = false;
    int m_lastProgress = -1;
};
