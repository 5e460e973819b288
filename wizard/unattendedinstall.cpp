/*
 * Runs an install from command-line options, with no one to answer questions. The options are
 * parsed, device ids are turned into catalog entries, and start() hands both to an InstallFlow
 * whose signals drive everything after that: content ready starts the job, job changes become text
 * lines, and the job's end gives the exit code. Failures are collected in one flag and do not stop
 * the run by themselves. Several paths lead to end(), which takes effect once.
 */
#include "wizard/unattendedinstall.h"

#include "app/enginemessages.h"
#include "app/installdirectory.h"
#include "app/productprofile.h"
#include "app/runlog.h"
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
    // With the option in last place there is no value to read, and the index stays where it is.
    if (*index + 1 >= arguments.size())
        return false;
    *value = arguments.at(++*index).trimmed();
    // The index now stands on the value, so the caller's loop goes on behind it. Refusing a
    // leading "--" makes "--dir --detect" an error instead of a folder named "--detect".
    return !value->isEmpty() && !value->startsWith(QLatin1String("--"));
}

} // namespace

// The list must not include the program name, which would be refused as an unknown option. The
// caller's options are written only on success. A repeated --dir or --language replaces the
// earlier value, while a repeated --devices adds to the list.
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
                result.installDirectory = value;
            } else if (argument == QLatin1String("--language")) {
                result.languageCode = value;
            } else {
                devicesGiven = true;
                for (const QString &id : value.split(QLatin1Char(','))) {
                    // One empty part fails the whole option, so "a,,b" and "a," are both refused.
                    if (id.trimmed().isEmpty())
                        return fail(errorText, QStringLiteral("--devices has an empty device id."));
                    result.deviceIds.append(id.trimmed());
                }
            }
        } else {
            return fail(errorText, QStringLiteral("Unknown option: %1").arg(argument));
        }
    }
    // These rules are checked after the loop so that the options can come in any order. Giving
    // neither --devices nor --detect is accepted and leaves the id list empty.
    if (!install)
        return fail(errorText, QStringLiteral("--install is missing."));
    if (result.installDirectory.isEmpty())
        return fail(errorText, QStringLiteral("--dir PATH is required."));
    if (devicesGiven && result.detect)
        return fail(errorText, QStringLiteral("--devices and --detect exclude each other."));
    *options = result;
    return true;
}

// The result follows the order of the ids, not the catalog. An empty id list succeeds with an
// empty selection, and an unknown id leaves the caller's selection untouched.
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
            // Compares the catalog's own ids, so "a,A" naming one entry selects it once.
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

// The signals are connected before start() can set the flow going, so no report is missed. The
// flow is a child of this object and is deleted with it.
UnattendedInstall::UnattendedInstall(DownloadManager *manager, const InstallContentSources &sources, QObject *parent)
    : QObject(parent)
    , m_flow(new InstallFlow(manager, sources, this))
{
    connect(m_flow, &InstallFlow::notice, this, &UnattendedInstall::onNotice);
    connect(m_flow, &InstallFlow::preparationChanged, this, &UnattendedInstall::onPreparationChanged);
    connect(m_flow, &InstallFlow::jobChanged, this, &UnattendedInstall::onJobChanged);
    connect(m_flow, &InstallFlow::coreFinished, this, [this](const QString &version, bool updated) {
        emit line(QStringLiteral("updated=%1 version=%2").arg(updated ? 1 : 0).arg(version));
    });
    // Nobody is there to answer: a download issue ends the install.
    connect(m_flow, &InstallFlow::downloadIssue, this, [this](bool storageFailure) {
        emit line(QStringLiteral("download issue (%1): giving up")
                      .arg(storageFailure ? QStringLiteral("storage") : QStringLiteral("network")));
        // The failure is recorded before the flow gets its answer, because the answer can lead to
        // leftAfterIssue and end(), which picks the exit code from what was recorded.
        const QString cause = m_flow->backend()->downloadIssueReason();
        failWith(cause.isEmpty() ? EngineMessages::updateCancelled() : cause);
        m_flow->answerDownloadIssue(false);
    });
    connect(m_flow, &InstallFlow::leftAfterIssue, this, &UnattendedInstall::end);
    // Matters only after cancel(), which leaves the ending to this signal while the core sync is
    // still winding down.
    connect(m_flow, &InstallFlow::cancelledRunEnded, this, [this] {
        if (m_cancelled)
            end();
    });
}

void UnattendedInstall::start(const QList<DeviceCatalogEntry> &devices, const QString &installDirectory)
{
    // As in the wizard, an installed product fixes the folder and needs no core sync.
    const QString installed = findInstalledExecutable();
    // The folder passed in is ignored when a product is found; the directory of its executable is
    // used.
    if (!installed.isEmpty()) {
        m_installDirectory = QFileInfo(installed).absolutePath();
        emit line(QStringLiteral("核心软件已安装：%1").arg(QDir::toNativeSeparators(m_installDirectory)));
    } else {
        m_installDirectory = productInstallDirectory(normalizeInstallDirectory(installDirectory));
        emit line(QStringLiteral("安装目录：%1").arg(QDir::toNativeSeparators(m_installDirectory)));
    }
    // The install folder is stored by now, because onPreparationChanged() needs it as soon as the
    // content is ready.
    m_flow->setDevices(devices);
    // Nobody looks at sizes here: the downloads report their own totals.
    m_flow->loadInstallContent(false);
}

// Preparation can report several changes; the job starts on the first one that finds the content
// ready.
void UnattendedInstall::onPreparationChanged()
{
    if (m_jobStarted || m_cancelled || !m_flow->contentReady())
        return;
    // Set before the job is configured, so a change reported during the calls below cannot start
    // it twice, and onJobChanged() already listens.
    m_jobStarted = true;
    m_flow->configureJob(m_flow->devices(), m_flow->packs(), m_installDirectory, m_flow->packConfigurationFailed());
    const int packs = m_flow->job().packUrls().size();
    if (packs > 0)
        emit line(QStringLiteral("正在下载资源包：%1").arg(packs));
    m_flow->startJob();
}

void UnattendedInstall::cancel()
{
    if (m_ended || m_cancelled)
        return;
    // Set ahead of the cancelling calls, so what they trigger neither starts a job nor gets
    // reported as job progress. The failure recorded next makes a cancelled run finish with 1.
    m_cancelled = true;
    failWith(EngineMessages::updateCancelled());
    m_flow->cancelPreparation();
    m_flow->cancelJob();
    // The core sync's cancellation is waited for; what it still reports is ignored.
    if (!m_flow->coreCancelPending())
        end();
}

// Failure notices record a reason but do not end the run. With the pack configuration lost, for
// example, a job can still start and install the core; the run then finishes with 1.
void UnattendedInstall::onNotice(InstallNotice notice, ErrorKind, const QString &detail)
{
    switch (notice) {
    case InstallNotice::ReadingConfiguration:
        emit line(QStringLiteral("正在读取设备资源包配置..."));
        break;
    case InstallNotice::NoConfigurationAddress:
        failWith(QStringLiteral("资源包配置获取失败：%1").arg(QStringLiteral("-")));
        break;
    case InstallNotice::ConfigurationFailed:
        failWith(QStringLiteral("资源包配置获取失败：%1").arg(detail));
        break;
    case InstallNotice::ConfigurationSignatureFailed:
        failWith(QStringLiteral("资源包配置签名校验失败：%1").arg(detail));
        break;
    case InstallNotice::ConfigurationInvalid:
        failWith(QStringLiteral("资源包配置 JSON 格式无效。"));
        break;
    case InstallNotice::ProfileDataMissing:
        failWith(QStringLiteral("资源包配置中未找到 ProfileData。"));
        break;
    // Both notices name the devices left without a pack, and either one makes the run a failure
    // even if other packs install.
    case InstallNotice::NoPackForDevices:
    case InstallNotice::UnmatchedDevices:
        failWith(QStringLiteral("以下设备未找到资源包：%1").arg(m_flow->unmatchedDeviceNames().join(QStringLiteral("、"))));
        break;
    case InstallNotice::CoreStatus:
        emit line(detail);
        break;
    case InstallNotice::CoreFailed:
    case InstallNotice::CleanupFailed:
        failWith(QStringLiteral("软件清单同步失败：%1").arg(detail));
        break;
    default:
        // The pack outcomes are told once each from the job's state.
        break;
    }
}

// Changes are ignored before the job starts and after the run has ended or been cancelled.
void UnattendedInstall::onJobChanged()
{
    if (!m_jobStarted || m_ended || m_cancelled)
        return;
    const InstallJobState &job = m_flow->job();
    for (const QString &url : job.packUrls()) {
        const PackStatus status = job.pack(url);
        // The last state seen per address decides what is news; an address not seen yet counts as
        // Pending. Going from Downloading to Failed prints one reason, and further changes
        // elsewhere in the job do not repeat it.
        if (m_reported.value(url, PackState::Pending) == status.state)
            continue;
        if (status.state == PackState::Done)
            emit line(QStringLiteral("资源包已安装：%1").arg(QUrl(url).fileName()));
        else if (status.state == PackState::Failed)
            failWith(QStringLiteral("下载失败：%1").arg(status.failure));
        // Silent states are stored too, so a pack seen downloading again after a failure has its
        // next outcome reported.
        m_reported.insert(url, status.state);
    }
    const int shown = job.overallPercent();
    // Many byte reports fall on the same percentage; only a new figure prints a line.
    if (shown != m_lastProgress) {
        m_lastProgress = shown;
        emit line(QStringLiteral("progress %1").arg(shown));
    }
    // A failed pack does not cut the others short: the run ends when the core and every pack are
    // done or failed. After a failure the last progress line therefore stays below 100.
    if (job.ended())
        end();
}

// May be called several times in a run, giving one reason each time. The flag is not taken back,
// so a pack that succeeds after a failure still leaves the exit code at 1.
void UnattendedInstall::failWith(const QString &text)
{
    m_failed = true;
    qWarning().noquote() << QStringLiteral("[Unattended install] failed:") << text;
    markRunLogProblem();
    emit reason(text);
}

void UnattendedInstall::end()
{
    if (m_ended)
        return;
    // Set before the signals go out, so a receiver that calls back into this object cannot finish
    // the run twice.
    m_ended = true;
    // The summary line is for success only; a failed run has already given its reasons. The pack
    // count is that of distinct addresses, so it can be smaller than the number of devices.
    if (!m_failed)
        emit line(QStringLiteral("installed folder=%1 packs=%2")
                      .arg(QDir::toNativeSeparators(m_installDirectory))
                      .arg(m_flow->job().packUrls().size()));
    emit finished(m_failed ? 1 : 0);
}
