#include "wizard/unattendedinstall.h"

#include "app/enginemessages.h"
#include "app/productprofile.h"
#include "app/runlog.h"
#include "net/documentsignature.h"
#include "net/downloadmanager.h"
#include "update/manifestupdatebackend.h"
#include "wizard/installedproduct.h"
#include "wizard/installfolder.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QUrl>


namespace {

// The value of an option given as "--name value"; false when it is missing.
bool takeValue(const QStringList &arguments, int *index, QString *value)
{
    if (*index + 1 >= arguments.size())
        return false;
    *value = arguments.at(++*index).trimmed();
    return !value->isEmpty() && !value->startsWith(QLatin1String("--"));
}

} // namespace

bool parseUnattendedInstallArguments(const QStringList &arguments, UnattendedInstallOptions *options,
                                     QString *errorText)
{
    UnattendedInstallOptions result;
    bool install = false;
    bool devicesGiven = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        QString value;
        if (argument == QLatin1String("--install")) {
            install = true;
        } else if (argument == QLatin1String("--detect")) {
            result.detect = true;
        } else if (argument == QLatin1String("--dir") || argument == QLatin1String("--devices")
                   || argument == QLatin1String("--language")) {
            if (!takeValue(arguments, &i, &value))
                return fail(errorText, QStringLiteral("%1 needs a value.").arg(argument));
            if (argument == QLatin1String("--dir")) {
                result.installFolder = value;
            } else if (argument == QLatin1String("--language")) {
                result.languageCode = value;
            } else {
                devicesGiven = true;
                for (const QString &id : value.split(QLatin1Char(','))) {
                    if (id.trimmed().isEmpty())
                        return fail(errorText, QStringLiteral("--devices has an empty device id."));
                    result.deviceIds.append(id.trimmed());
                }
            }
        } else {
            return fail(errorText, QStringLiteral("Unknown option: %1").arg(argument));
        }
    }
    if (!install)
        return fail(errorText, QStringLiteral("--install is missing."));
    if (result.installFolder.isEmpty())
        return fail(errorText, QStringLiteral("--dir PATH is required."));
    if (devicesGiven && result.detect)
        return fail(errorText, QStringLiteral("--devices and --detect exclude each other."));
    *options = result;
    return true;
}

bool selectCatalogDevices(const QList<DeviceCatalogEntry> &catalog, const QStringList &ids,
                          QList<DeviceCatalogEntry> *selection, QString *errorText)
{
    QList<DeviceCatalogEntry> result;
    for (const QString &id : ids) {
        bool found = false;
        for (const DeviceCatalogEntry &entry : catalog) {
            if (entry.id.compare(id, Qt::CaseInsensitive) != 0)
                continue;
            found = true;
            bool already = false;
            for (const DeviceCatalogEntry &chosen : qAsConst(result))
                already = already || chosen.id == entry.id;
            if (!already)
                result.append(entry);
            break;
        }
        if (!found)
            return fail(errorText, QStringLiteral("Unknown device id: %1 (known: %2)")
                                       .arg(id, deviceIds(catalog).join(QLatin1Char(','))));
    }
    *selection = result;
    return true;
}

QList<DeviceCatalogEntry> connectedCatalogDevices(const QList<DeviceCatalogEntry> &catalog,
                                                  const std::function<bool(uint, uint)> &isPresent)
{
    QList<DeviceCatalogEntry> connected;
    for (const DeviceCatalogEntry &entry : catalog) {
        bool present = false;
        for (const DetectionVariant &variant : entry.variants) {
            for (const HardwareId &id : variant.hardwareIds)
                present = present || isPresent(id.vid, id.pid);
        }
        if (present)
            connected.append(entry);
    }
    return connected;
}

UnattendedInstall::UnattendedInstall(DownloadManager *manager, ManifestUpdateBackend *backend, const Sources &sources,
                                     QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_backend(backend)
    , m_sources(sources)
{
    connect(m_backend, &ManifestUpdateBackend::statusChanged, this, &UnattendedInstall::line);
    connect(m_backend, &ManifestUpdateBackend::progressChanged, this, [this](int percent) {
        m_job.coreProgress(percent);
        reportProgress();
    });
    connect(m_backend, &ManifestUpdateBackend::finished, this, [this](const QString &version, bool updated) {
        emit line(QStringLiteral("updated=%1 version=%2").arg(updated ? 1 : 0).arg(version));
        m_job.coreFinished();
        m_coreEnded = true;
        reportProgress();
        checkEnd();
    });
    connect(m_backend, &ManifestUpdateBackend::failedWithKind, this, [this](ErrorKind kind, const QString &error) {
        m_job.coreFailed(kind, error);
        failWith(QStringLiteral("软件清单同步失败：%1").arg(error));
        m_coreEnded = true;
        checkEnd();
    });
    // Nobody is there to answer: a download issue ends the sync.
    connect(m_backend, &ManifestUpdateBackend::downloadIssue, this, [this](bool storageFailure) {
        emit line(QStringLiteral("download issue (%1): giving up")
                      .arg(storageFailure ? QStringLiteral("storage") : QStringLiteral("network")));
        const QString cause = m_backend->downloadIssueReason();
        if (!cause.isEmpty())
            failWith(cause);
        m_backend->resolveDownloadIssue(false);
    });

    connect(m_manager, &DownloadManager::dataReady, this, [this](const QString &url, const QByteArray &data) {
        if (!m_configurationKnown && m_configuration.arrived(url, data))
            onProfileDataPart();
    });
    connect(m_manager, &DownloadManager::dataFailedWithKind, this,
            [this](const QString &url, ErrorKind, const QString &error) {
                if (m_configurationKnown)
                    return;
                if (m_configuration.failed(url, error)) {
                    onProfileDataPart();
                    return;
                }
                if (url != m_sources.profileDataUrl)
                    return;
                failWith(QStringLiteral("资源包配置获取失败：%1").arg(error));
                m_configurationKnown = true;
                checkEnd();
            });
    connect(m_manager, &DownloadManager::downloadProgress, this,
            [this](const QString &url, qlonglong received, qlonglong total) {
                m_job.packProgress(url, received, total);
                reportProgress();
            });
    connect(m_manager, &DownloadManager::downloadFinished, this,
            [this](const QString &url, const QString &) { packEnded(url, true, ErrorKind::None, QString()); });
    connect(m_manager, &DownloadManager::downloadFailedWithKind, this,
            [this](const QString &url, ErrorKind kind, const QString &error) { packEnded(url, false, kind, error); });
    connect(m_manager, &DownloadManager::extractionStarted, this, [this](const QString &url) {
        m_job.packExtracting(url);
    });
    connect(m_manager, &DownloadManager::requestCancelled, this, [this](const QString &url) {
        packEnded(url, false, ErrorKind::Cancelled, EngineMessages::updateCancelled());
    });
}

void UnattendedInstall::start(const QList<DeviceCatalogEntry> &devices, const QString &installFolder)
{
    m_devices = devices;
    m_installFolder = normalizeInstallFolder(cleanInstallPath(installFolder));
    // As in the wizard, an installed product fixes the folder and needs no core sync.
    const QString installed = findInstalledExecutable();
    if (!installed.isEmpty()) {
        m_installFolder = QFileInfo(installed).absolutePath();
        emit line(QStringLiteral("核心软件已安装：%1").arg(QDir::toNativeSeparators(m_installFolder)));
        m_job.configure({}, true);
        m_coreEnded = true;
    } else {
        emit line(QStringLiteral("安装目录：%1").arg(QDir::toNativeSeparators(m_installFolder)));
        ManifestUpdateParameters parameters;
        parameters.appName = ProductProfile::productAppName();
        parameters.manifestSourceUrl = m_sources.coreManifestUrl;
        parameters.installDirectory = m_installFolder;
        parameters.currentVersion = QStringLiteral("0.0.0");
        parameters.allowSelfUpdate = false;
        m_job.coreStarted();
        m_backend->start(parameters);
    }
    if (m_devices.isEmpty()) {
        m_configurationKnown = true;
    } else {
        emit line(QStringLiteral("正在读取设备资源包配置..."));
        m_configuration.reset(m_sources.profileDataUrl);
        m_manager->fetchData(m_sources.profileDataUrl, kMaxResourceConfigurationBytes);
        if (!m_configuration.signatureUrl().isEmpty())
            m_manager->fetchData(m_configuration.signatureUrl(), kMaxSignatureBytes);
    }
    reportProgress();
    checkEnd();
}

void UnattendedInstall::cancel()
{
    if (m_ended || m_cancelled)
        return;
    m_cancelled = true;
    failWith(EngineMessages::updateCancelled());
    m_backend->cancel();
    if (!m_configurationKnown) {
        m_manager->cancelDataRequest(m_sources.profileDataUrl);
        if (!m_configuration.signatureUrl().isEmpty())
            m_manager->cancelDataRequest(m_configuration.signatureUrl());
        m_configurationKnown = true;
    }
    m_manager->cancelAll();
    checkEnd();
}

void UnattendedInstall::onProfileDataPart()
{
    if (!m_configuration.complete())
        return;
    QByteArray data;
    QString error;
    if (!m_configuration.take(&data, &error)) {
        failWith(QStringLiteral("资源包配置签名校验失败：%1").arg(error));
        m_configurationKnown = true;
        checkEnd();
        return;
    }
    onProfileData(data);
}

void UnattendedInstall::onProfileData(const QByteArray &data)
{
    m_configurationKnown = true;
    const ResourcePackMatch match = matchResourcePacks(m_devices, data);
    switch (match.outcome) {
    case ResourcePackMatch::InvalidDocument:
        failWith(QStringLiteral("资源包配置 JSON 格式无效。"));
        break;
    case ResourcePackMatch::NoProfileData:
        failWith(QStringLiteral("资源包配置中未找到 ProfileData。"));
        break;
    case ResourcePackMatch::Matched:
        if (!match.unmatchedDeviceNames.isEmpty())
            failWith(QStringLiteral("以下设备未找到资源包：%1").arg(match.unmatchedDeviceNames.join(QStringLiteral("、"))));
        m_packs = match.packs;
        m_job.setPacks(m_packs);
        break;
    }
    if (!m_cancelled)
        startPacks();
    checkEnd();
}

void UnattendedInstall::startPacks()
{
    const QStringList urls = m_job.packUrls();
    if (!urls.isEmpty())
        emit line(QStringLiteral("正在下载资源包：%1").arg(urls.size()));
    for (const QString &url : urls) {
        for (const ResourcePackEntry &pack : qAsConst(m_packs)) {
            if (pack.fileUrl != url)
                continue;
            m_job.packRequested(url);
            m_manager->download(url, pack.md5, QString(), pack.sha256);
            break;
        }
    }
}

bool UnattendedInstall::packsEnded() const
{
    for (const QString &url : m_job.packUrls()) {
        const PackState state = m_job.pack(url).state;
        if (state != PackState::Done && state != PackState::Failed)
            return false;
    }
    return true;
}

void UnattendedInstall::packEnded(const QString &url, bool ok, ErrorKind kind, const QString &error)
{
    if (!m_job.hasPack(url))
        return;
    const PackState before = m_job.pack(url).state;
    if (before == PackState::Done || before == PackState::Failed)
        return;
    if (ok) {
        m_job.packFinished(url);
        emit line(QStringLiteral("资源包已安装：%1").arg(QUrl(url).fileName()));
    } else {
        m_job.packFailed(url, kind, error);
        if (kind != ErrorKind::Cancelled || !m_cancelled)
            failWith(QStringLiteral("下载失败：%1").arg(error));
    }
    reportProgress();
    checkEnd();
}

void UnattendedInstall::reportProgress()
{
    // Until the configuration is known the packs it will name are not counted.
    const int shown = m_configurationKnown ? m_job.overallPercent() : qMin(m_job.corePercent() / 2, 99);
    if (shown == m_lastProgress)
        return;
    m_lastProgress = shown;
    emit line(QStringLiteral("progress %1").arg(shown));
}

void UnattendedInstall::failWith(const QString &text)
{
    m_failed = true;
    qWarning().noquote() << QStringLiteral("[Unattended install] failed:") << text;
    markRunLogProblem();
    emit reason(text);
}

void UnattendedInstall::checkEnd()
{
    if (m_ended || !m_coreEnded || !m_configurationKnown || !packsEnded())
        return;
    m_ended = true;
    if (!m_failed)
        emit line(QStringLiteral("installed folder=%1 packs=%2")
                      .arg(QDir::toNativeSeparators(m_installFolder))
                      .arg(m_job.packUrls().size()));
    emit finished(m_failed ? 1 : 0);
}
