/*
 * Replaces the downloader in the installation folder with a newer one offered by the manifest, and
 * starts it. runDownloaderSelfUpdate wraps selfUpdateSteps, which settles an earlier replacement,
 * fetches and checks the manifest, compares versions, downloads to a temporary file beside the
 * target, verifies it and swaps it in by renaming. The running copy has to be outside the
 * installation folder, since its own file cannot be replaced. State between runs lives in the
 * ".selfupdate.backup" file next to the target and in a registry record of the refused offer.
 * Until the new copy is started, a failed swap is undone by CommitState.
 */
#include "update/downloaderselfupdate.h"

#include "app/controlflag.h"

#include "app/enginemessages.h"
#include "app/failure.h"
#include "app/installdirectory.h"
#include "app/productprofile.h"
#include "app/runlog.h"
#include "net/documentsignature.h"
#include "platform/executableimage.h"
#include "platform/executebits.h"
#include "platform/registrystore.h"
#include "sync/installedstate.h"
#include "sync/updatemanifest.h"
#include "update/updatearguments.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QRegularExpression>
#include <QVector>

#include <cmath>
#include <initializer_list>

namespace {

// The cancel flag is looked at once per chunk, so this also bounds how much is copied after a
// cancellation.
constexpr qint64 kCopyChunkBytes = 1024 * 1024;
// Lower bound for the body limit of a program download; a larger limit from the caller is kept.
constexpr qint64 kMaxDownloaderBytes = 256LL * 1024 * 1024;
// Used when neither the options nor the application names a version.
const QString kBuiltInVersion = QStringLiteral("2026.07.09.08");
const QString kCancelled = EngineMessages::updateCancelled();

// Anything but the digits 0 to 9 separates numbers: "2026.07.09.08" gives 2026, 7, 9, 8 and
// "v1.2-rc3" gives 1, 2, 3. Text without digits gives an empty list, which compareVersions handles
// separately.
QVector<qlonglong> versionNumbers(const QString &text)
{
    QVector<qlonglong> numbers;
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[^0-9]+")), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        bool ok = false;
        const qlonglong number = part.toLongLong(&ok);
        // toLongLong fails on a number too large for 64 bits; it then takes its place as 0, so the
        // numbers after it keep their positions.
        numbers.append(ok ? number : 0);
    }
    return numbers;
}

QString native(const QString &path) { return QDir::toNativeSeparators(path); }

// What the manifest vouches for about the new downloader. Whatever it names,
// the file must be a whole program of this machine carrying the version the
// manifest announces.
struct ExpectedDownloader
{
    QString version;   // "DownloaderVersion"
    QByteArray sha256; // 32 raw bytes, or empty when the manifest names none
    qint64 size = -1;  // -1 when the manifest names none
};

// A field that is absent or null leaves its default, which switches the matching check in
// verifyDownloader off. A field that is present but malformed is an error and not treated as
// absent, so a typing mistake in the manifest cannot drop a check.
[[nodiscard]] bool readExpectedDownloader(const QJsonObject &entry, ExpectedDownloader *expected, QString *errorText)
{
    const QJsonValue digest = entry.value(QLatin1String("DownloaderSha256"));
    const QJsonValue size = entry.value(QLatin1String("DownloaderSize"));
    if (!digest.isUndefined() && !digest.isNull()) {
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
        const QString digestText = digest.toString().trimmed();
        if (!digest.isString() || !hex.match(digestText).hasMatch())
            return fail(errorText, QStringLiteral("下载器更新清单中的 DownloaderSha256 不是 64 位十六进制摘要。"));
        // The pattern has admitted hex digits only, so the conversion to Latin-1 loses nothing and
        // the 64 digits become 32 bytes.
        expected->sha256 = QByteArray::fromHex(digestText.toLatin1());
    }
    if (!size.isUndefined() && !size.isNull()) {
        const double number = size.toDouble(-1);
        // JSON numbers arrive as doubles, so whole numbers are checked for by hand: 1048576
        // passes, 10.5 fails on floor and -1 on the sign. 0 passes here, but fetchDownloaderToTemp
        // refuses an empty file.
        if (!size.isDouble() || !std::isfinite(number) || number < 0 || std::floor(number) != number
            || number > double(kManifestMaxExactInteger))
            return fail(errorText, QStringLiteral("下载器更新清单中的 DownloaderSize 不是有效的字节数。"));
        expected->size = qint64(number);
    }
    return true;
}

// Checks the fetched file against the manifest before anything is replaced.
// *refused is set when the file itself is refused (as opposed to a read error).
[[nodiscard]] bool verifyDownloader(const QString &path, const ExpectedDownloader &expected, bool *refused,
                                    QString *errorText)
{
    *refused = false;
    QFile file(path);
    // A file that cannot be opened leaves *refused false, so the offer is not remembered and may
    // be tried again.
    if (!file.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("读取下载器更新文件失败：%1").arg(file.errorString()));
    *refused = true;
    // The cheap size comparison comes first and the digest, which reads the whole file, last.
    if (expected.size >= 0 && file.size() != expected.size)
        return fail(errorText, QStringLiteral("下载器更新文件大小不符：期望 %1 字节，实际 %2 字节。")
                                   .arg(expected.size)
                                   .arg(file.size()));
    QString reason;
    if (!isWholeExecutableImage(path, &reason)) {
        qWarning().noquote() << "[下载器自更新] 下载器更新文件不是完整的程序：" << reason;
        return fail(errorText, QStringLiteral("下载器更新文件不是本平台完整的可执行程序，未替换旧下载器。"));
    }
    // The file has to carry a version of its own that equals the announced one. The comparison is
    // by number, so 1.02 in the file agrees with 1.2 in the manifest.
    const QString ownVersion = readFileProductVersion(path);
    if (ownVersion.isEmpty() || compareVersions(ownVersion, expected.version) != 0)
        return fail(errorText, QStringLiteral("下载器更新文件自身的版本 %1 与 DownloaderVersion %2 不一致，未替换旧下载器。")
                                   .arg(ownVersion.isEmpty() ? QStringLiteral("（无）") : ownVersion, expected.version));
    // *refused is still true on this way out; it means something only when the function returns
    // false.
    if (expected.sha256.isEmpty())
        return true;
    // Nothing above has read through this QFile, so addData starts at the first byte and covers
    // the whole file.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return fail(errorText, QStringLiteral("读取下载器更新文件失败：%1").arg(file.errorString()));
    if (hash.result() != expected.sha256)
        return fail(errorText, QStringLiteral("下载器更新文件 SHA-256 校验失败，未替换旧下载器。"));
    *refused = false;
    return true;
}

// A downloader this installation refused (or that never reported back after
// its start) is remembered beside the installed state, so the same offer is
// not fetched and refused again on every update.
const QString kRefusedSubKey = QStringLiteral("\\RefusedDownloader");

// There is one record for each appName, so a later refusal overwrites the earlier one. The
// installation folder is part of it because the registry key does not tell two folders apart.
struct RefusedDownloader
{
    QString installDirectory;
    QString version;
    QString sha256; // lower-case hex, empty when not known
};

QString refusedKey(const QString &appName) { return updaterRegistrySubKey(appName) + kRefusedSubKey; }

RefusedDownloader readRefusedDownloader(const QString &appName)
{
    RegistryStore store;
    RefusedDownloader refused;
    const QString key = refusedKey(appName);
    // Without a folder or a version the record is useless, so a blank one is returned; wasRefused
    // takes its empty version to mean that nothing was refused.
    if (store.getString(RegistryRoot::LocalMachine, key, QStringLiteral("InstallPath"), &refused.installDirectory) != 0
        || store.getString(RegistryRoot::LocalMachine, key, QStringLiteral("Version"), &refused.version) != 0)
        return RefusedDownloader();
    if (store.getString(RegistryRoot::LocalMachine, key, QStringLiteral("Sha256"), &refused.sha256) != 0)
        refused.sha256.clear();
    return refused;
}

void rememberRefusedDownloader(const QString &appName, const RefusedDownloader &refused)
{
    RegistryStore store;
    const QString key = refusedKey(appName);
    // Sha256 is written even when it is empty, so the digest of an earlier refusal cannot stay
    // behind beside the new version.
    const auto text = [](const char *name, const QString &value) {
        return RegistryValue{QString::fromLatin1(name), RegistryType::Sz, registryStringData(value)};
    };
    const bool written = store.createKey(RegistryRoot::LocalMachine, key) == 0
        && store.setValues(RegistryRoot::LocalMachine, key,
                           {text("InstallPath", refused.installDirectory), text("Version", refused.version),
                            text("Sha256", refused.sha256)})
               == 0;
    // Only logged, since the cost is that the same offer may be fetched and refused again.
    if (!written)
        qWarning().noquote() << "[下载器自更新] 无法记录被拒绝的下载器版本：" << refused.version;
}

// The offer is the one refused before: same installation and version, and
// either the same digest or none that could tell it apart.
bool wasRefused(const QString &appName, const QString &installDirectory, const ExpectedDownloader &offer)
{
    const RefusedDownloader refused = readRefusedDownloader(appName);
    if (refused.version.isEmpty()
        || absoluteInstallDirectory(refused.installDirectory).compare(absoluteInstallDirectory(installDirectory), Qt::CaseInsensitive) != 0
        || compareVersions(refused.version, offer.version) != 0)
        return false;
    const QString digest = QString::fromLatin1(offer.sha256.toHex());
    // An offer without a digest matches on the version alone. One with a digest is tried again if
    // the digest differs from the recorded one or none was recorded, so a rebuilt file under the
    // same version gets its chance.
    return digest.isEmpty() || digest.compare(refused.sha256, Qt::CaseInsensitive) == 0;
}

// Returns an empty string when the file cannot be opened or read, which RefusedDownloader takes as
// not known. toHex gives lower-case digits.
QString fileSha256Hex(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// The backup of the previous copy stays until the copy started in its place
// has begun its own update. Run by every downloader before it looks at the
// offer: the relaunched copy itself drops the backup; any other run finding
// it knows that copy never got that far, puts the previous one back and
// refuses that version from then on.
void settleEarlierReplacement(const QString &appName, const QString &installDirectory, const QString &target,
                              const QString &runningExecutable)
{
    // selfUpdateSteps builds the same name for its backup; the two must stay alike, or a
    // replacement is never settled.
    const QString backup = target + QStringLiteral(".selfupdate.backup");
    // A backup without a target comes from an interrupted swap and is put back later by
    // selfUpdateSteps.
    if (!QFileInfo::exists(backup) || !QFileInfo::exists(target))
        return;
    // The running copy may name the folder through a link; the file is the same.
    const QFileInfo running(runningExecutable);
    const QFileInfo installed(target);
    // canonicalFilePath resolves links but is empty for a file that does not exist, hence the
    // check that keeps two empty paths from counting as the same file.
    if (running.absoluteFilePath().compare(installed.absoluteFilePath(), Qt::CaseInsensitive) == 0
        || (!running.canonicalFilePath().isEmpty() && running.canonicalFilePath() == installed.canonicalFilePath())) {
        qDebug().noquote() << "[下载器自更新] 新版下载器已开始更新，删除旧下载器备份：" << native(backup);
        if (!QFile::remove(backup))
            qWarning().noquote() << "[下载器自更新] 无法删除旧下载器备份：" << native(backup);
        return;
    }
    RefusedDownloader refused;
    refused.installDirectory = absoluteInstallDirectory(installDirectory);
    // Version and digest are read from the target now, because the next steps delete it.
    refused.version = readFileProductVersion(target);
    refused.sha256 = fileSha256Hex(target);
    qWarning().noquote() << "[下载器自更新] 上次启动的新版下载器未开始更新，恢复旧下载器：" << native(target)
                         << "version=" << refused.version;
    markRunLogProblem();
    // QFile::rename does not overwrite an existing file, so the target has to go before the backup
    // can take its name.
    if (!QFile::remove(target) || !QFile::rename(backup, target)) {
        qWarning().noquote() << "[下载器自更新] 无法恢复旧下载器：" << native(target);
        return;
    }
    // A record with an empty version would read back as no refusal, so none is written.
    if (!refused.version.isEmpty())
        rememberRefusedDownloader(appName, refused);
}

// Puts the old copy back after a failed commit or start.
struct CommitState
{
    QString target;
    QString backup;
    QString temporary;
    // Tells restore() whether there is a backup to move back; if not, removing the new copy is the
    // whole undo.
    bool targetExisted = false;

    // Works from each point after the backup step: the new file may still be under its temporary
    // name or already in place. Returns false if the target could not be removed or the old copy
    // could not be moved back; a temporary file that stays behind does not count.
    [[nodiscard]] bool restore() const
    {
        bool removed = true;
        // exists() follows links and is false for a dangling one, which would still occupy the
        // name, so links are asked for separately.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            removed = QFile::remove(target);
        bool renamed = true;
        if (targetExisted)
            renamed = QFile::rename(backup, target);
        QFile::remove(temporary);
        return removed && renamed;
    }
};

} // namespace

int compareVersions(const QString &left, const QString &right)
{
    const QString a = left.trimmed();
    const QString b = right.trimmed();
    if (a.compare(b, Qt::CaseInsensitive) == 0)
        return 0;
    const QVector<qlonglong> x = versionNumbers(a);
    const QVector<qlonglong> y = versionNumbers(b);
    // If either side has no number at all, both are compared as plain text without regard to case.
    if (x.isEmpty() || y.isEmpty()) {
        const int order = a.compare(b, Qt::CaseInsensitive);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    for (int i = 0; i < qMax(x.size(), y.size()); ++i) {
        // The shorter version is filled up with zeros, so 1.2 equals 1.2.0 and is older than
        // 1.2.1.
        const qlonglong p = i < x.size() ? x.at(i) : 0;
        const qlonglong q = i < y.size() ? y.at(i) : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

// An address whose path ends in .exe is taken as it stands. Any other is treated as a folder: the
// path /files with the name Setup.exe becomes /files/Setup.exe. Only the path is replaced, so a
// query stays in the address.
QUrl downloaderDownloadUrl(const QString &addressText, const QString &fileName)
{
    QUrl url = QUrl::fromUserInput(addressText.trimmed());
    if (QFileInfo(url.path()).suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) != 0) {
        QString path = url.path(QUrl::FullyDecoded);
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        // The path was read fully decoded and is set in the same form, so a percent sign or space
        // in the file name is encoded once and not read as an escape.
        url.setPath(path + fileName, QUrl::DecodedMode);
    }
    // The empty QUrl is invalid, and that is how the caller notices the failure.
    if (!url.isValid() || url.scheme().isEmpty())
        return QUrl();
    return url;
}

bool fetchDownloaderToTemp(const QUrl &address, const QString &targetPath, const std::atomic<int> *cancelFlag,
                           QString *errorText, const NetworkFetchTimings &timings)
{
    // The file lies beside its target, so the later swap is a rename within one folder.
    // selfUpdateSteps builds the same name again and must be kept in step.
    const QString temporaryPath = targetPath + QStringLiteral(".downloading");
    QFile::remove(temporaryPath);

    QString message;
    bool ok = true;
    if (address.isLocalFile()) {
        QFile source(address.toLocalFile());
        QFile target(temporaryPath);
        if (!source.open(QIODevice::ReadOnly)) {
            message = QStringLiteral("打开下载器更新文件失败：%1").arg(source.errorString());
            ok = false;
        } else if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            message = QStringLiteral("创建下载器临时文件失败：%1").arg(target.errorString());
            ok = false;
        } else {
            while (ok && !source.atEnd()) {
                if (isFlagSet(cancelFlag)) {
                    message = kCancelled;
                    ok = false;
                    break;
                }
                const QByteArray chunk = source.read(kCopyChunkBytes);
                // An empty chunk without an error is taken as the end of the file; the size check
                // below catches the case where nothing was copied.
                if (chunk.isEmpty()) {
                    if (source.error() != QFileDevice::NoError) {
                        message = QStringLiteral("读取下载器更新文件失败：%1").arg(source.errorString());
                        ok = false;
                    }
                    break;
                }
                if (target.write(chunk) != chunk.size()) {
                    message = QStringLiteral("写入下载器临时文件失败：%1").arg(target.errorString());
                    ok = false;
                }
            }
        }
        // Buffered data can still fail to reach the disk here. The test of ok at the end keeps an
        // earlier message from being overwritten.
        if (target.isOpen() && !target.flush() && ok) {
            message = QStringLiteral("写入下载器临时文件失败：%1").arg(target.errorString());
            ok = false;
        }
    } else {
        // The program itself is far larger than any document.
        NetworkFetchTimings limits = timings;
        limits.maxBodyBytes = qMax(timings.maxBodyBytes, kMaxDownloaderBytes);
        QByteArray body;
        // The whole program is held in memory before it is written, so the body limit bounds the
        // memory used as well.
        ok = fetchUrl(address, cancelFlag, &body, &message, limits);
        if (ok) {
            QFile target(temporaryPath);
            if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate) || target.write(body) != body.size()
                || !target.flush()) {
                message = QStringLiteral("写入下载器临时文件失败：%1").arg(target.errorString());
                ok = false;
            }
        }
    }

    // Each kind of failure ends here and removes the temporary file, so a caller has nothing to
    // clean up. Both QFile objects are out of scope and closed by now, so the size is that of the
    // finished file.
    if (!ok || isFlagSet(cancelFlag) || QFileInfo(temporaryPath).size() <= 0) {
        QFile::remove(temporaryPath);
        // The first error keeps its text; a missing one is filled in as cancelled or as an empty
        // file.
        if (message.isEmpty())
            message = isFlagSet(cancelFlag) ? kCancelled : QStringLiteral("下载器更新文件为空。");
        return fail(errorText, message);
    }
    return true;
}

namespace {

// Returns true both after a start and when there is nothing to do; only *launched tells the two
// apart. Up to the backup step a failure leaves the installed copy in place, and after it each
// failure goes through CommitState::restore().
[[nodiscard]] bool selfUpdateSteps(const ManifestUpdateParameters &parameters, const QString &manifestUrl,
                     const std::atomic<int> *cancelFlag, bool *launched, QString *errorText,
                     const DownloaderSelfUpdateOptions &options, ErrorKind *errorKind)
{
    const QString runningExecutable = options.runningExecutablePath.isEmpty()
        ? QCoreApplication::applicationFilePath()
        : options.runningExecutablePath;
    const QString executableName = QFileInfo(runningExecutable).fileName();
    const QString installDirectory = parameters.installDirectory;
    // The new copy takes the file name of the running one, whatever the name in the download
    // address.
    const QString target = QDir(installDirectory).filePath(executableName);
    // Runs before the first fetch, so a copy that never reported back is undone even when the
    // manifest cannot be reached. It may also change the target, whose version is read further
    // down.
    settleEarlierReplacement(parameters.appName, installDirectory, target, runningExecutable);

    QByteArray body;
    QString fetchError;
    if (!fetchUrl(QUrl::fromUserInput(manifestUrl), cancelFlag, &body, &fetchError, options.fetch))
        return fail(errorText, fetchError);
    // The downloader fields are acted on like the rest of the manifest.
    if (!fetchAndVerifySignature(QUrl::fromUserInput(manifestUrl), body, cancelFlag, errorText, errorKind,
                                 options.fetch))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(errorText, QStringLiteral("下载器更新清单 JSON 解析失败：%1").arg(parseError.errorString()));
    if (!document.isObject())
        return fail(errorText, QStringLiteral("下载器更新清单不是 JSON 对象。"));
    QJsonObject entry;
    if (!selectManifestEntry(document.object(), parameters.appName, &entry))
        return fail(errorText, QStringLiteral("下载器更新清单中找不到软件：%1").arg(parameters.appName));

    const QString serverVersion = firstNonEmptyString(entry, {"DownloaderVersion", "downloaderVersion"});
    const QString downloaderAddress =
        firstNonEmptyString(entry, {"DownloaderURL", "DownloaderUrl", "downloaderURL", "downloaderUrl"});
    // An entry without a version offers no downloader, which is a normal case and no error.
    if (serverVersion.isEmpty()) {
        qDebug().noquote() << "[下载器自更新] 服务器未提供版本号，跳过自更新。";
        return true;
    }
    if (!validateVersionText(QStringLiteral("DownloaderVersion"), serverVersion, errorText))
        return false;

    QString runningVersion = options.runningVersion.trimmed();
    if (runningVersion.isEmpty())
        runningVersion = QCoreApplication::applicationVersion().trimmed();
    if (runningVersion.isEmpty())
        runningVersion = kBuiltInVersion;
    const int runningOrder = compareVersions(runningVersion, serverVersion);
    qDebug().noquote() << "[下载器自更新][版本比较]" << "running=" << runningVersion << "server=" << serverVersion
                       << "result=" << runningOrder;
    // An equal version is skipped too, and a lower one on the server never leads to a downgrade.
    if (runningOrder >= 0) {
        qDebug().noquote() << "[下载器自更新] 当前运行版本不低于服务器版本，跳过自更新。";
        return true;
    }

    // The running copy may be older than the installed one, for instance when an old download is
    // started again. Without this second comparison each such run would replace a current
    // downloader once more. A target that is missing or has no readable version goes on to the
    // replacement.
    const QString installedVersion = readFileProductVersion(target);
    if (!installedVersion.isEmpty()) {
        const int installedOrder = compareVersions(installedVersion, serverVersion);
        qDebug().noquote() << "[下载器自更新][安装目录版本比较]" << "installed=" << installedVersion
                           << "server=" << serverVersion << "result=" << installedOrder << "path=" << native(target);
        if (installedOrder >= 0) {
            qDebug().noquote() << "[下载器自更新] 安装目录中的下载器不低于服务器版本，跳过重复自更新。";
            return true;
        }
    }

    // Asked for only now, so an entry without an address is an error only when an update is due.
    if (downloaderAddress.isEmpty())
        return fail(errorText, QStringLiteral("下载器更新清单缺少 DownloaderURL 字段。"));
    ExpectedDownloader expected;
    expected.version = serverVersion;
    if (!readExpectedDownloader(entry, &expected, errorText))
        return false;
    // With signed documents the program is vouched for by the signed digest
    // alone; an offer without one would be taken on the server's word.
    if (documentSigningRequired() && expected.sha256.isEmpty())
        return fail(errorText, QStringLiteral("签名的更新清单未提供 DownloaderSha256，未替换旧下载器。"));
    // Comes before the download, which is what the record is meant to save. The result is success
    // with nothing launched.
    if (wasRefused(parameters.appName, installDirectory, expected)) {
        qWarning().noquote() << "[下载器自更新] 此版本的下载器已被拒绝过，跳过自更新：" << serverVersion;
        return true;
    }

    if (!QDir().mkpath(installDirectory))
        return fail(errorText, QStringLiteral("无法创建下载器目标目录：%1").arg(native(installDirectory)));
    qDebug().noquote() << "[下载器自更新][目标路径]" << native(target);

    // Settled before the download, so nothing is fetched that could not be put in place.
    if (QFileInfo(runningExecutable).absoluteFilePath().compare(QFileInfo(target).absoluteFilePath(),
                                                                 Qt::CaseInsensitive) == 0)
        return fail(errorText,
                    QStringLiteral("当前下载器不是从临时目录运行，无法替换正在运行的下载器：%1").arg(target));

    const QUrl downloadUrl = downloaderDownloadUrl(downloaderAddress, executableName);
    if (!downloadUrl.isValid())
        return fail(errorText, QStringLiteral("下载器下载地址无效：%1").arg(downloaderAddress));

    if (!fetchDownloaderToTemp(downloadUrl, target, cancelFlag, errorText, options.fetch))
        return false;

    CommitState state;
    state.target = target;
    state.backup = target + QStringLiteral(".selfupdate.backup");
    state.temporary = target + QStringLiteral(".downloading");

    // The old copy stays untouched unless the new file is the one the manifest names.
    bool refused = false;
    if (!verifyDownloader(state.temporary, expected, &refused, errorText)) {
        QFile::remove(state.temporary);
        // Version and digest are recorded as the manifest gave them, not as found in the file,
        // because wasRefused compares the record with the next offer from the manifest.
        if (refused)
            rememberRefusedDownloader(parameters.appName, {absoluteInstallDirectory(installDirectory), serverVersion,
                                                           QString::fromLatin1(expected.sha256.toHex())});
        return false;
    }

    if (QFileInfo::exists(state.backup)) {
        // With the target in place the backup is a leftover, and it has to go because the rename
        // further down does not overwrite it.
        if (QFileInfo::exists(target)) {
            if (!QFile::remove(state.backup)) {
                QFile::remove(state.temporary);
                return fail(errorText, QStringLiteral("无法清理旧下载器备份：%1").arg(state.backup));
            }
        } else if (!QFile::rename(state.backup, target)) {
            // An earlier commit was interrupted after the backup step.
            QFile::remove(state.temporary);
            return fail(errorText, QStringLiteral("无法恢复上次中断的下载器备份：%1").arg(state.backup));
        }
    }

    // Has to be asked after the step above, which may just have put the target back.
    state.targetExisted = QFileInfo::exists(target);
    if (state.targetExisted) {
        QFile old(target);
        // The result is not checked; if the old copy still cannot be moved, the rename below fails
        // and reports it.
        if (!(old.permissions() & QFileDevice::WriteUser))
            old.setPermissions(old.permissions() | QFileDevice::WriteUser);
        if (!QFile::rename(target, state.backup)) {
            QFile::remove(state.temporary);
            return fail(errorText, QStringLiteral("无法备份旧下载器：%1").arg(target));
        }
    }

    // Between the previous rename and this one there is no file under the target name. If the
    // process ends in that gap, the next run finds a backup without a target and moves it back.
    if (!QFile::rename(state.temporary, target)) {
        return fail(errorText, state.restore()
                                   ? QStringLiteral("无法提交新版下载器，已恢复旧下载器：%1").arg(target)
                                   : QStringLiteral("无法提交新版下载器，且旧下载器恢复失败：%1").arg(target));
    }

    // Last look at the cancel flag before the start; once the new copy runs, the swap is no longer
    // undone here.
    if (isFlagSet(cancelFlag)) {
        return fail(errorText, state.restore() ? QStringLiteral("更新已取消，已恢复旧下载器。")
                                               : QStringLiteral("更新已取消，但旧下载器恢复失败。"));
    }

    QStringList arguments = parameters.arguments;
    if (arguments.isEmpty())
        arguments = QStringList{parameters.appName, parameters.installBasePath, parameters.languageCode};
    // Removing the argument first leaves it in the list exactly once, at the end, even if it was
    // already passed on.
    if (parameters.simplicity) {
        arguments.removeAll(ProductProfile::simplicityArgument());
        arguments.append(ProductProfile::simplicityArgument());
    }
    // The new copy runs in the installation folder, where a relative base path
    // would name another folder: it gets the one this process resolved.
    const QString base = parameters.installBasePath;
    // The second argument is replaced only if it is the relative base this process worked with:
    // Games/App becomes its absolute path, while an argument that normalizes to something else
    // stays as given. isDrivePath exempts paths such as C:/App, which Qt calls relative on systems
    // without drive letters.
    if (arguments.size() >= 2 && !base.isEmpty() && QDir::isRelativePath(base) && !isDrivePath(base)
        && normalizeInstallDirectory(arguments.at(1)) == base)
        arguments[1] = absoluteInstallDirectory(base);

    // A fetched file has no execute bits; without them the start below would fail.
    QString bitsError;
    const bool executable = applyExecuteBits(target, &bitsError);
    if (!executable)
        qWarning().noquote() << "[下载器自更新] 无法设置执行权限：" << bitsError;
    qint64 pid = 0;
    // By its absolute path: a relative one would be looked up from the new working folder.
    if (executable
        && QProcess::startDetached(QFileInfo(target).absoluteFilePath(), arguments,
                                   QFileInfo(installDirectory).absoluteFilePath(), &pid)) {
        // The backup stays until the new copy reports back (see settleEarlierReplacement).
        qDebug().noquote() << "[下载器自更新] 新版下载器已启动：" << native(target) << "pid=" << pid;
        if (launched)
            *launched = true;
        return true;
    }
    // Reached when the execute bits could not be set as well as when the start failed; either way
    // the old copy goes back.
    return fail(errorText, state.restore()
                               ? QStringLiteral("新版下载器启动失败，已恢复旧下载器：%1").arg(target)
                               : QStringLiteral("新版下载器启动失败，且旧下载器恢复失败：%1").arg(target));
}

} // namespace

// Collects the results in local variables, so each output pointer may be null. On success
// *errorText is left untouched.
bool runDownloaderSelfUpdate(const ManifestUpdateParameters &parameters, const QString &manifestUrl,
                             const std::atomic<int> *cancelFlag, bool *launched, QString *errorText,
                             const DownloaderSelfUpdateOptions &options, ErrorKind *errorKind)
{
    bool started = false;
    QString message;
    ErrorKind kind = ErrorKind::None;
    const bool ok = selfUpdateSteps(parameters, manifestUrl, cancelFlag, &started, &message, options, &kind);
    // Cancelling outranks all other causes: a signature error with the flag set is reported as
    // Cancelled. Without the flag the kind set by selfUpdateSteps is kept, and SelfUpdate stands
    // for a failure that set none.
    if (errorKind)
        *errorKind = ok ? ErrorKind::None
                        : (isFlagSet(cancelFlag) ? ErrorKind::Cancelled
                                                 : (kind == ErrorKind::None ? ErrorKind::SelfUpdate : kind));
    // Written on failure too, as false, so a value from an earlier call cannot survive.
    if (launched)
        *launched = ok && started;
    if (!ok) {
        // The window only shows the message; the kept log says what went wrong.
        qWarning().noquote() << "[下载器自更新] 自更新失败：" << message;
        markRunLogProblem();
        if (errorText)
            *errorText = message;
    }
    return ok;
}
