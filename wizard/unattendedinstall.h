#pragma once

#include "app/failure.h"
#include "wizard/devicecatalog.h"
#include "wizard/deviceselection.h"
#include "wizard/installflow.h"
#include "wizard/installjobstate.h"
#include "wizard/resourcepackconfig.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class DownloadManager;

// What "--install" was asked to do.
struct UnattendedInstallOptions
{
    QString installDirectory;   // as given; the wizard's folder rule is applied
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


// The wizard's install without a window: the same install flow as the
// wizard pages (the core software through the manifest sync, one resource
// pack per device from the pack configuration, registration and shortcuts as
// the sync does them), with nobody to ask. Reports lines as loom-sync prints
// them and ends with finished(exitCode): 0 when the core and every pack are
// installed, 1 on any failure (after reason() lines on the error stream).
class UnattendedInstall : public QObject
{
    Q_OBJECT
public:
    UnattendedInstall(DownloadManager *manager, const InstallContentSources &sources, QObject *parent = nullptr);

    InstallFlow *flow() const { return m_flow; }

    // devices: already resolved by resource detection.
    void start(const QList<DeviceCatalogEntry> &devices, const QString &installDirectory);
    void cancel();

signals:
    void line(const QString &text);       // a status sentence or "progress N"
    void reason(const QString &text);     // why it fails, for the error stream
    void finished(int exitCode);

private:
    void onNotice(InstallNotice notice, ErrorKind kind, const QString &detail);
    void onPreparationChanged();
    void onJobChanged();
    void failWith(const QString &text);
    void end();

    InstallFlow *m_flow;
    QString m_installDirectory;
    QHash<QString, PackState> m_reported; // the pack outcomes already told
    bool m_jobStarted = false;
    bool m_failed = false;
    bool m_ended = false;
    bool m_cancelled = false;
    int m_lastProgress = -1;
};
