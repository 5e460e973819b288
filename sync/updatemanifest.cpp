/*
 * Turns the server's JSON update manifest into an UpdateManifest record and holds the path rules
 * that record is checked with. parseUpdateManifest() picks the application's entry, reads its
 * members into a local record, checks the files and path lists, and hands the record over only
 * when nothing was refused. File paths are normalised first and judged second, because the checks
 * expect forward slashes and collapsed segments. The lower-cased normalised path is the key both
 * for finding duplicates and for looking up patches. A bad patch list costs only the patches of
 * that file, while a bad file entry refuses the whole manifest.
 */
#include "sync/updatemanifest.h"

#include "app/failure.h"
#include "app/productprofile.h"
#include "sync/pathsafety.h"

#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cmath>
#include <limits>

namespace {

const QString kProtectedFolder = QStringLiteral(".update");
// Joins the preserve list of a release that does not name it, so a manifest without a "preserve"
// member still protects the working folder.
const QString kUpdatePattern = QStringLiteral(".update/**");

// A JSON number that is whole and inside [minimum, kManifestMaxExactInteger].
bool readWholeNumber(const QJsonValue &value, qint64 minimum, qint64 *result)
{
    // A missing member is an undefined value and fails here too, as does a number written as text,
    // such as "12".
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The range is tested before the cast, since converting a double that does not fit into an
    // integer is undefined. Above 2^53 - 1 neighbouring integers can share one double, so a larger
    // value could differ from the one written. 3.0 passes as 3, while 1.5 fails the floor test.
    if (!std::isfinite(number) || number < double(minimum) || number > double(kManifestMaxExactInteger)
        || std::floor(number) != number)
        return false;
    *result = qint64(number);
    return true;
}

// An installer or archive address is the downloader itself, not a file pool.
bool namesDownloadableFile(const QString &address)
{
    // Only the path part is examined, so a query behind the name does not hide the suffix.
    // /pool/setup.EXE?v=2 gives the name setup.EXE and the suffix EXE, hence true; /pool/ gives an
    // empty name without a dot, hence false.
    const QString path = QUrl(address).path(QUrl::FullyDecoded);
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QString suffix = fileName.mid(dot + 1);
    return suffix.compare(QLatin1String("exe"), Qt::CaseInsensitive) == 0
        || suffix.compare(QLatin1String("msi"), Qt::CaseInsensitive) == 0
        || suffix.compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0;
}

// The file pool's address; a downloader address serves only when it names a folder.
QString readPoolAddress(const QJsonObject &entry)
{
    // The order of the keys is their priority. The suffix test below concerns the downloader
    // address alone; a pool address found here is taken as it stands.
    const QString baseUrl = firstNonEmptyString(
        entry, {"downURL", "downUrl", "downloadBaseURL", "downloadBaseUrl", "baseURL", "baseUrl"});
    if (!baseUrl.isEmpty())
        return baseUrl;
    const QString downloader =
        firstNonEmptyString(entry, {"DownloaderURL", "DownloaderUrl", "downloaderURL", "downloaderUrl"});
    // An empty result is not an error yet: parseUpdateManifest() refuses it after its other
    // checks.
    return namesDownloadableFile(downloader) ? QString() : downloader;
}

// Fractional or out-of-range values count as absent (0).
int readManifestVersion(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // NaN fails the equality and infinity the range, so the cast is reached only with a whole
    // number that fits an int.
    if (std::floor(number) == number && number >= double(std::numeric_limits<int>::min())
        && number <= double(std::numeric_limits<int>::max()))
        return int(number);
    return 0;
}

// A path a release may name: safe, and neither the downloader's own folder nor a rollback folder.
bool isAcceptedFilePath(const QString &path)
{
    return isSafeRelativePath(path) && !isProtectedRelativePath(path, Qt::CaseSensitive) && !isRollbackFolderName(path);
}

QString readPathMember(const QJsonObject &object)
{
    // A missing path or one that is not a string becomes empty, which isAcceptedFilePath()
    // refuses, so the callers need no type check of their own.
    const QJsonValue pathValue = object.value(QLatin1String("path"));
    return normalizeRelativePath(pathValue.isString() ? pathValue.toString() : QString());
}

// A digest member: 64 hexadecimal characters after trimming, as 32 raw bytes.
bool readDigest(const QJsonValue &value, QByteArray *digest)
{
    static const QRegularExpression digestPattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    // Trimming comes before the match because "$" would also accept a final line break. The match
    // in turn must come before fromHex(), which skips characters that are not hexadecimal instead
    // of failing and could return fewer than 32 bytes.
    const QString digestText = value.toString().trimmed();
    if (!digestPattern.match(digestText).hasMatch())
        return false;
    *digest = QByteArray::fromHex(digestText.toLatin1());
    return true;
}

// Reads the "files" array in order; the first bad element decides the message.
bool readFileEntries(const QJsonArray &fileArray, QVector<ManifestFileEntry> *entries,
                     QHash<QString, QVector<ManifestFileDelta>> *fileDeltas, QString *errorText)
{
    // Lower-cased paths of the entries read so far: Bin/A.dll and bin/a.dll would be one file on a
    // file system that ignores letter case. The folder check after the loop uses the finished set.
    QSet<QString> seenPaths;
    entries->reserve(fileArray.size());
    for (const QJsonValue &element : fileArray) {
        if (!element.isObject()) {
            setError(errorText, QStringLiteral("files 中存在非对象条目。"));
            return false;
        }
        const QJsonObject file = element.toObject();
        const QString path = readPathMember(file);
        if (!isAcceptedFilePath(path)) {
            setError(errorText, QStringLiteral("files 包含非法或受保护路径：%1").arg(path));
            return false;
        }

        qint64 size = 0;
        // The minimum is 0 because a release may contain empty files.
        if (!readWholeNumber(file.value(QLatin1String("size")), 0, &size)) {
            setError(errorText, QStringLiteral("files 中的 size 无效：%1").arg(path));
            return false;
        }

        QByteArray digest;
        if (!readDigest(file.value(QLatin1String("sha256")), &digest)) {
            setError(errorText, QStringLiteral("files 中的 SHA-256 无效：%1").arg(path));
            return false;
        }

        const QString key = path.toLower();
        if (seenPaths.contains(key)) {
            setError(errorText, QStringLiteral("files 包含重复路径：%1").arg(path));
            return false;
        }
        seenPaths.insert(key);

        ManifestFileEntry fileEntry;
        fileEntry.path = path;
        fileEntry.size = size;
        fileEntry.sha256 = digest;
        QVector<ManifestFileDelta> deltas;
        QString reason;
        // A failed call leaves deltas empty and the entry is still appended below, so this is the
        // one check in the loop that does not end the reading.
        if (!readFileDeltas(file.value(QLatin1String("deltas")), &deltas, &reason)) {
            // Patches only save transfer; without them the file still comes whole.
            qWarning().noquote() << "[文件更新][deltas dropped]" << "path=" << path << "reason=" << reason;
        } else if (!deltas.isEmpty()) {
            // Stored under the same lower-cased key that deltaFrom() and hasDeltas() build. A file
            // without a usable patch gets no item at all, which lets hasDeltas() simply ask for
            // the key.
            fileDeltas->insert(key, deltas);
        }
        entries->append(fileEntry);
    }
    // A file that is also the folder of another can never be installed.
    for (const ManifestFileEntry &fileEntry : qAsConst(*entries)) {
        // For bin/sub/a.dll the loop looks up bin/sub and then bin. It needs the complete set, as
        // the conflicting file may stand later in the array than the one below it.
        QString folder = fileEntry.path.toLower();
        for (int slash = folder.lastIndexOf(QLatin1Char('/')); slash > 0; slash = folder.lastIndexOf(QLatin1Char('/'))) {
            folder.truncate(slash);
            if (seenPaths.contains(folder)) {
                setError(errorText, QStringLiteral("files 中的路径既是文件又是文件夹：%1").arg(fileEntry.path));
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool validateVersionText(const QString &field, const QString &text, QString *errorText)
{
    // size() counts UTF-16 units, so a character stored as a surrogate pair uses up two of the 64.
    // An empty text passes all checks.
    if (text.size() > kMaxVersionTextLength) {
        setError(errorText, QStringLiteral("服务器提供的 %1 过长（超过 %2 个字符）。").arg(field).arg(kMaxVersionTextLength));
        return false;
    }
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.category() == QChar::Other_Control) {
            setError(errorText, QStringLiteral("服务器提供的 %1 含有控制字符。").arg(field));
            return false;
        }
        // A high surrogate is valid only with a low one right behind it, and the pair is stepped
        // over as a whole; otherwise its low half would be taken for a stray one in the next
        // round. What still is a surrogate after this test has no partner and is refused.
        const bool pairStart = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (pairStart) {
            ++i;
        } else if (c.isSurrogate()) {
            setError(errorText, QStringLiteral("服务器提供的 %1 含有无效的 UTF-16 字符。").arg(field));
            return false;
        }
    }
    return true;
}

// The extern declaration in the header gives this constant external linkage; a const array at this
// level would otherwise be visible in this source file only.
const char kDeltaFormatZstdPatch[] = "zstd-patch";

// The result points into fileDeltas, so it may be used only while this manifest exists and its
// patches are not changed. At most one patch can match, because readFileDeltas() refuses a list
// that repeats a fromSha256.
const ManifestFileDelta *UpdateManifest::deltaFrom(const QString &path, const QByteArray &installedSha256) const
{
    const auto found = fileDeltas.constFind(normalizeRelativePath(path).toLower());
    if (found == fileDeltas.constEnd())
        return nullptr;
    for (const ManifestFileDelta &delta : found.value()) {
        // Raw bytes are compared, so the caller has to pass the 32-byte digest; its hexadecimal
        // text would match nothing.
        if (delta.fromSha256 == installedSha256)
            return &delta;
    }
    return nullptr;
}

// True says only that some patch was kept for the file; deltaFrom() may still find none that
// starts from the installed copy.
bool UpdateManifest::hasDeltas(const QString &path) const
{
    return fileDeltas.contains(normalizeRelativePath(path).toLower());
}

bool readFileDeltas(const QJsonValue &value, QVector<ManifestFileDelta> *deltas, QString *reason)
{
    deltas->clear();
    // Only an absent member counts as "no patches". An explicit JSON null goes on and is rejected
    // as not being an array.
    if (value.isUndefined())
        return true;
    // Drops the patches that earlier elements have already added, so a failed call does not leave
    // a partial list. It returns false so that each check can pass its result straight on.
    const auto reject = [deltas, reason](const QString &text) {
        deltas->clear();
        setError(reason, text);
        return false;
    };
    if (!value.isArray())
        return reject(QStringLiteral("deltas is not an array"));
    const QJsonArray array = value.toArray();
    QSet<QByteArray> seenSources;
    for (int i = 0; i < array.size(); ++i) {
        if (!array.at(i).isObject())
            return reject(QStringLiteral("deltas[%1] is not an object").arg(i));
        const QJsonObject element = array.at(i).toObject();
        // Only the presence of a format is checked here. Its value is compared at the end of the
        // loop, so a patch in a skipped format still needs a valid path, size and digests.
        const QJsonValue format = element.value(QLatin1String("format"));
        if (!format.isString() || format.toString().isEmpty())
            return reject(QStringLiteral("deltas[%1] has no format").arg(i));
        ManifestFileDelta delta;
        delta.path = readPathMember(element);
        if (!isAcceptedFilePath(delta.path))
            return reject(QStringLiteral("deltas[%1] has an invalid or protected path: %2").arg(i).arg(delta.path));
        if (!readWholeNumber(element.value(QLatin1String("size")), 0, &delta.size))
            return reject(QStringLiteral("deltas[%1] has an invalid size").arg(i));
        if (!readDigest(element.value(QLatin1String("sha256")), &delta.sha256))
            return reject(QStringLiteral("deltas[%1] has an invalid sha256").arg(i));
        if (!readDigest(element.value(QLatin1String("fromSha256")), &delta.fromSha256))
            return reject(QStringLiteral("deltas[%1] has an invalid fromSha256").arg(i));
        // Sources are compared across formats: two patches from the same old copy reject the list
        // even when one of them would have been skipped. This keeps the lookup in deltaFrom()
        // unambiguous.
        if (seenSources.contains(delta.fromSha256))
            return reject(QStringLiteral("deltas[%1] repeats a fromSha256").arg(i));
        seenSources.insert(delta.fromSha256);
        // A format of a later program is not an error, only nothing this one applies.
        if (format.toString() == QLatin1String(kDeltaFormatZstdPatch))
            deltas->append(delta);
    }
    return true;
}

QString firstNonEmptyString(const QJsonObject &entry, std::initializer_list<const char *> keys)
{
    // A blank or non-string value does not stop the search: with "downURL" set to " " and
    // "baseURL" to "x", the result is "x".
    for (const char *key : keys) {
        const QJsonValue value = entry.value(QLatin1String(key));
        if (value.isString()) {
            const QString text = value.toString().trimmed();
            if (!text.isEmpty())
                return text;
        }
    }
    return QString();
}

QString normalizeRelativePath(const QString &text)
{
    // Backslashes are replaced before cleanPath(), which takes them for ordinary characters
    // outside Windows. " bin\.\sub//a.dll/ " becomes bin/sub/a.dll. a/../../b becomes ../b: a step
    // above the base survives here and is left for hasSafeRelativeShape() to refuse.
    QString path = text.trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Qt on Windows keeps a leading "//" (a network path); here it is a root like "/".
    while (path.startsWith(QLatin1String("//")))
        path.remove(0, 1);
    path = QDir::cleanPath(path);
    // Returning an empty path for the base itself makes isSafeRelativePath() refuse it, so "./"
    // cannot pass as a file or folder of a release.
    if (path == QLatin1String("."))
        return QString();
    return path;
}

namespace {

// The shape shared by paths and preserve patterns; names are checked for
// paths only, a pattern's "*" and "?" being no file's name.
bool hasSafeRelativeShape(const QString &path, bool checkNames)
{
    if (path.isEmpty())
        return false;
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')))
        return false;
    // Stands outside the name check, so patterns with a drive or a colon are refused as well.
    if (path.contains(QLatin1Char(':')))
        return false;
    // No file system can hold it; the file calls would cut the name short.
    if (path.contains(QChar(0)))
        return false;
    // Nor a name longer than 255 bytes: such a file could only fail at its download.
    // Nor one Windows cannot hold as it is: it would strip a trailing dot or
    // blank (".. " climbs), open a device (NUL, COM1) or a stream ("a:b").
    for (const QStringRef &name : path.splitRef(QLatin1Char('/'))) {
        // The limit counts UTF-8 bytes, not characters: a name of 86 characters with three bytes
        // each has 258 bytes and is refused.
        if (name.toUtf8().size() > 255)
            return false;
        // The two dot segments are no names to be judged here; climbing is the matter of the test
        // after the loop.
        if (checkNames && name != QLatin1String(".") && name != QLatin1String("..")
            && !isRepresentableName(name.toString()))
            return false;
    }
    if (path == QLatin1String("..") || path.startsWith(QLatin1String("../"))
        || path.contains(QLatin1String("/../")))
        return false;
    return true;
}

} // namespace

bool isSafeRelativePath(const QString &path)
{
    return hasSafeRelativeShape(path, true);
}

const char kRollbackFolderNamePrefix[] = ".incremental_update_rollback_";

bool isRollbackFolderName(const QString &path)
{
    // Only the top segment is compared, so the same name deeper down, as in
    // data/.incremental_update_rollback_1, is not matched.
    return path.section(QLatin1Char('/'), 0, 0).startsWith(QLatin1String(kRollbackFolderNamePrefix),
                                                             Qt::CaseInsensitive);
}

bool isProtectedRelativePath(const QString &path, Qt::CaseSensitivity folderNameCase)
{
    // The slash is part of the compared prefix, so .updates/a does not count as lying below
    // .update. With Qt::CaseSensitive the bare name .Update does not match, while .Update/a does.
    return path.compare(kProtectedFolder, folderNameCase) == 0
        || path.startsWith(kProtectedFolder + QLatin1Char('/'), Qt::CaseInsensitive);
}

QStringList readPathList(const QJsonValue &value)
{
    QStringList items;
    // Anything but a non-blank string adds no item and raises no error, so a missing member gives
    // an empty list. Whether the items are acceptable paths is decided later by
    // validatePathList().
    auto take = [&items](const QJsonValue &item) {
        if (!item.isString())
            return;
        QString text = item.toString().trimmed();
        if (text.isEmpty())
            return;
        text.replace(QLatin1Char('\\'), QLatin1Char('/'));
        items.append(text);
    };
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array)
            take(item);
    } else {
        take(value);
    }
    return items;
}

bool validatePathList(const QString &listName, QStringList *list, bool isPattern, QString *errorText)
{
    if (!list)
        return true;
    QStringList accepted;
    QSet<QString> seen;
    for (const QString &item : qAsConst(*list)) {
        QString candidate = item.trimmed();
        candidate.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!isPattern)
            candidate = normalizeRelativePath(candidate);
        // Blank items were already skipped by readPathList(), but "." in a plain list becomes
        // empty only through the normalisation above and refuses the list here.
        if (!hasSafeRelativeShape(candidate, !isPattern)) {
            setError(errorText, QStringLiteral("%1 包含非法路径：%2").arg(listName, item));
            return false;
        }
        const QString key = normalizeRelativePath(candidate).toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        accepted.append(candidate);
    }
    *list = accepted;
    return true;
}

bool selectManifestEntry(const QJsonObject &root, const QString &appName, QJsonObject *entry)
{
    // The mere presence of "files" decides, whatever its type, and appName is not consulted.
    // parseUpdateManifest() checks afterwards that it is an array.
    if (root.contains(QLatin1String("files"))) {
        *entry = root;
        return true;
    }

    // An empty "apps" object is treated like a missing one, so the search falls back to the
    // members of the root.
    const QJsonValue apps = root.value(QLatin1String("apps"));
    const QJsonObject container =
        (apps.isObject() && !apps.toObject().isEmpty()) ? apps.toObject() : root;

    if (!appName.isEmpty()) {
        const QJsonValue exact = container.value(appName);
        if (exact.isObject()) {
            *entry = exact.toObject();
            return true;
        }
    }

    const QString wantedKey = ProductProfile::normalizeProductKey(appName);
    // QJsonObject iterates in the order of its sorted keys, so the first match is not necessarily
    // the one written first in the document. When wantedKey is empty, the first member that is an
    // object is taken.
    for (auto it = container.constBegin(); it != container.constEnd(); ++it) {
        if (!it.value().isObject())
            continue;
        if (wantedKey.isEmpty() || ProductProfile::normalizeProductKey(it.key()) == wantedKey) {
            *entry = it.value().toObject();
            return true;
        }
    }
    return false;
}

bool parseUpdateManifest(const QJsonDocument &document, const QString &appName,
                         UpdateManifest *manifest, QString *errorText)
{
    if (document.isNull() || !document.isObject()) {
        setError(errorText, QStringLiteral("服务器返回内容不是 JSON 对象。"));
        return false;
    }

    QJsonObject entry;
    if (!selectManifestEntry(document.object(), appName, &entry)) {
        setError(errorText, QStringLiteral("更新清单中找不到软件：%1").arg(appName));
        return false;
    }

    UpdateManifest result;
    // The keys are tried one at a time, not passed as one list, so that a refusal can name the key
    // the text came from. The first text that is not blank decides: if it is invalid, the parse
    // fails and later keys are not tried.
    for (const char *key :
         {"LatestVersion", "latestVersion", "ServerVersion", "serverVersion", "CurrentVersion", "currentVersion"}) {
        result.declaredVersion = firstNonEmptyString(entry, {key});
        if (result.declaredVersion.isEmpty())
            continue;
        if (!validateVersionText(QString::fromLatin1(key), result.declaredVersion, errorText))
            return false;
        break;
    }

    const QString baseUrl = readPoolAddress(entry);

    const QJsonValue files = entry.value(QLatin1String("files"));
    if (!files.isArray()) {
        setError(errorText, QStringLiteral("更新清单缺少 files 数组。"));
        return false;
    }

    result.manifestVersion = readManifestVersion(entry.value(QLatin1String("manifestVersion")));

    qint64 releaseId = 0;
    // With a minimum of 1, a missing, zero or negative id is refused, and the conversion to
    // quint64 below cannot change the value.
    if (!readWholeNumber(entry.value(QLatin1String("releaseId")), 1, &releaseId)) {
        setError(errorText, QStringLiteral("完整文件清单缺少有效的整数 releaseId。"));
        return false;
    }
    result.releaseId = quint64(releaseId);

    result.emptyDirs = readPathList(entry.value(QLatin1String("emptyDirs")));
    result.managedRoots = readPathList(entry.value(QLatin1String("managedRoots")));
    result.preserve = readPathList(entry.value(QLatin1String("preserve")));
    // readPathList() has already turned backslashes round, so an item written as .update\** is
    // recognised here and not added twice.
    if (!result.preserve.contains(kUpdatePattern, Qt::CaseInsensitive))
        result.preserve.append(kUpdatePattern);

    // Catches the 0 that readManifestVersion() gives for an absent or fractional number, and
    // negative versions as well.
    if (result.manifestVersion < 1) {
        setError(errorText, QStringLiteral("完整文件清单缺少有效的 manifestVersion。"));
        return false;
    }

    if (!readFileEntries(files.toArray(), &result.files, &result.fileDeltas, errorText))
        return false;

    // Only preserve is checked as a pattern list: its items may hold "*" and "?" and are not
    // collapsed.
    if (!validatePathList(QStringLiteral("emptyDirs"), &result.emptyDirs, false, errorText)
        || !validatePathList(QStringLiteral("managedRoots"), &result.managedRoots, false, errorText)
        || !validatePathList(QStringLiteral("preserve"), &result.preserve, true, errorText))
        return false;

    result.version = result.declaredVersion.isEmpty() ? QString::number(result.releaseId)
                                                      : result.declaredVersion;

    if (baseUrl.isEmpty()) {
        setError(errorText, QStringLiteral("更新清单缺少 downURL/DownloaderURL 文件池地址。"));
        return false;
    }
    result.downloadBaseUrl = baseUrl;

    // A null manifest is allowed; the call then only checks the document.
    if (manifest)
        *manifest = result;
    return true;
}
