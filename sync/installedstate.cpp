/*
 * Records which release an install directory holds, once as a JSON manifest under .update and once
 * as values in the machine registry, and later decides whether the two still agree.
 * commitInstalledManifest hands back the bytes it re-read, commitRegistryState stores their size
 * and SHA-256, and checkLocalManifest compares both with the file. UpdateState ties the steps
 * together: while it holds anything but "Complete", the check rejects the record. A snapshot must
 * be read before markUpdating or a commit changes the key, because restoreRegistryState can only
 * write back what the snapshot holds. applyManifestTrustPolicy finally overrides a positive
 * verdict.
 */
#include "sync/installedstate.h"

#include "app/enginemessages.h"
#include "app/failure.h"
#include "app/installdirectory.h"
#include "platform/accessrules.h"
#include "platform/fileattributes.h"
#include "platform/fileoperations.h"
#include "platform/registrystore.h"
#include "platform/windowserror.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

namespace {

const QString kRegistryWriteFailed = QStringLiteral("无法写入下载器更新状态注册表。");
const QString kRegistryReadFailed = QStringLiteral("无法读取下载器更新状态注册表。");
const QString kInstalledManifestName = QStringLiteral("installed-manifest.json");
const QString kProtectedFolder = QStringLiteral(".update");

// The commit, the restore and the reader share these value names. Renaming one makes values
// already recorded under the old name read as absent.
const QString kInstallPathValue = QStringLiteral("InstallPath");
const QString kInstalledVersionValue = QStringLiteral("InstalledVersion");
const QString kReleaseIdValue = QStringLiteral("ReleaseId");
const QString kManifestFileSizeValue = QStringLiteral("ManifestFileSize");
const QString kManifestSha256Value = QStringLiteral("ManifestSha256");
const QString kUpdateStateValue = QStringLiteral("UpdateState");

QJsonArray stringArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &item : list)
        array.append(item);
    return array;
}

// Every string element, trimmed and forward-slashed; empty ones are kept.
QStringList readStringArray(const QJsonValue &value)
{
    QStringList result;
    // toArray() gives an empty array for a missing key or a value of another type, so an absent
    // list reads as an empty one and is no error.
    const QJsonArray array = value.toArray();
    for (const QJsonValue &item : array) {
        if (item.isString())
            result.append(item.toString().trimmed().replace(QLatin1Char('\\'), QLatin1Char('/')));
    }
    return result;
}

// Lower-case hex, 64 characters. checkLocalManifest compares it without regard to case, so a
// digest recorded in upper case still matches.
QString hexSha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

RegistryValue stringValue(const QString &name, const QString &text)
{
    return RegistryValue{name, RegistryType::Sz, registryStringData(text)};
}

RegistryValue qwordValue(const QString &name, quint64 number)
{
    return RegistryValue{name, RegistryType::Qword, registryQwordData(number)};
}

// Reads a number the way a settings lookup would: DWORD, QWORD or decimal text.
bool registryNumber(const RegistryValue &value, qint64 *number)
{
    // *number is written only on success; callers rely on this to keep their defaults. Going
    // through quint32 keeps large DWORDs positive: 0xFFFFFFFF becomes 4294967295, not -1.
    if (value.type == RegistryType::Dword) {
        quint32 dword = 0;
        if (!registryDataToDword(value.data, &dword))
            return false;
        *number = qint64(dword);
        return true;
    }
    // The cast back to signed undoes the one in recordedValues: a size of -1 is stored as a QWORD
    // with all bits set and reads as -1 again.
    if (value.type == RegistryType::Qword) {
        quint64 qword = 0;
        if (!registryDataToQword(value.data, &qword))
            return false;
        *number = qint64(qword);
        return true;
    }
    // Text must be a whole decimal number once trimmed: " 42 " gives 42, while "42 KB" or an empty
    // string fails.
    if (value.type == RegistryType::Sz || value.type == RegistryType::ExpandSz) {
        bool ok = false;
        const qint64 parsed = registryDataToString(value.data).trimmed().toLongLong(&ok);
        if (ok)
            *number = parsed;
        return ok;
    }
    return false;
}

// Accepts a number where text is expected, so a DWORD 7 reads as "7". A type that is neither text
// nor number, or data that does not decode, gives an empty string.
QString registryText(const RegistryValue &value)
{
    if (value.type == RegistryType::Sz || value.type == RegistryType::ExpandSz)
        return registryDataToString(value.data);
    qint64 number = 0;
    if (registryNumber(value, &number))
        return QString::number(number);
    return QString();
}

// The recorded state as the key holds it, in the order a reader expects:
// "UpdateState" comes last. A commit and a restore write the same types, so a
// restored key is the key the commit left.
QList<RegistryValue> recordedValues(const QString &installDirectory, const QString &installedVersion, quint64 releaseId,
                                    qint64 manifestFileSize, const QString &manifestSha256,
                                    const QString &updateState)
{
    // The size picks the registry type: 4294967295 still fits a DWORD, 4294967296 needs a QWORD.
    // An unknown size of -1 turns into the largest unsigned value here and so takes the QWORD
    // branch. registryNumber accepts both types, so the reader need not know which was written.
    const quint64 size = quint64(manifestFileSize);
    return {
        stringValue(kInstallPathValue, installDirectory),
        stringValue(kInstalledVersionValue, installedVersion),
        qwordValue(kReleaseIdValue, releaseId),
        size <= 0xFFFFFFFFull
            ? RegistryValue{kManifestFileSizeValue, RegistryType::Dword, registryDwordData(quint32(size))}
            : qwordValue(kManifestFileSizeValue, size),
        stringValue(kManifestSha256Value, manifestSha256),
        stringValue(kUpdateStateValue, updateState),
    };
}

// Creates the key before setting values, so the first record of an application needs no separate
// setup. Values not in the list are left as they are, which lets markUpdating and
// markRecoveryRequired change the state alone. Both failures report the same text.
bool writeValues(const QString &appName, const QList<RegistryValue> &values, QString *errorText)
{
    RegistryStore store;
    const QString subKey = updaterRegistrySubKey(appName);
    if (store.createKey(RegistryRoot::LocalMachine, subKey) != RegistryError::Success
        || store.setValues(RegistryRoot::LocalMachine, subKey, values) != RegistryError::Success) {
        setError(errorText, kRegistryWriteFailed);
        return false;
    }
    return true;
}

} // namespace

QString sanitizeAppId(const QString &appName)
{
    QString result;
    // Works on whole code points, not UTF-16 units: a letter outside the basic plane is a
    // surrogate pair, and its halves tested one by one would not count as letters and would be
    // dropped.
    const QVector<uint> codePoints = appName.toUcs4();
    for (uint codePoint : codePoints) {
        if (QChar::isLetter(codePoint) || QChar::isDigit(codePoint) || codePoint == '_' || codePoint == '-')
            result.append(QString::fromUcs4(&codePoint, 1));
    }
    // Different names can end up the same: "My App" and "MyApp" both give "MyApp" and therefore
    // share one registry key. The fallback keeps the key path from having an empty segment.
    return result.isEmpty() ? QStringLiteral("Application") : result;
}

QString updaterRegistrySubKey(const QString &appName)
{
    return QStringLiteral("Software\\Tandrel\\%1\\Updater").arg(sanitizeAppId(appName));
}

bool prepareUpdateDirectory(const QString &path, QString *errorText)
{
    // Looks at the path before anything is created, so a file of that name is reported as an
    // invalid directory and not as a failed creation.
    const EntryKind kind = entryKind(path);
    if (kind != EntryKind::Missing && kind != EntryKind::Directory) {
        setError(errorText, QStringLiteral("无效的 .update 目录：%1").arg(path));
        return false;
    }

    // Has to be taken before createFolderPath, after which the folder exists either way and an old
    // one could no longer be told from a new one.
    const bool existed = kind == EntryKind::Directory;
    if (!createFolderPath(path)) {
        setError(errorText, QStringLiteral("无法创建 .update 目录。"));
        return false;
    }

    // Read after the creation step, so the attributes are those of the folder that will be used. A
    // junction can pass as a directory, hence the separate test for the reparse point bit. This
    // must come before the access repair, which checks what lies below the folder but not the
    // folder itself.
    int code = 0;
    const quint32 attributes = getFileAttributes(path, &code);
    if (attributes == FileAttribute::Invalid || (attributes & FileAttribute::ReparsePoint)) {
        // For a reparse point the attribute call itself succeeded, so code holds no reason for the
        // refusal; the error number is supplied here to give the message a meaningful one.
        if (attributes != FileAttribute::Invalid)
            code = int(WindowsError::CantAccessFile);
        setError(errorText, QStringLiteral("无法读取 .update 目录属性：%1").arg(code));
        return false;
    }

    // A folder we have just created carries the inherited access already.
    if (existed) {
        const int accessResult = restoreInheritedAccess(path);
        if (accessResult != 0) {
            setError(errorText, QStringLiteral("无法恢复 .update 目录访问权限：%1").arg(accessResult));
            return false;
        }
    }

    // Both marks are required: a folder that is hidden but not system is still updated. The new
    // marks are OR-ed into the attributes read above so that the other bits survive, and a folder
    // that has both already is not written to.
    const quint32 marks = FileAttribute::Hidden | FileAttribute::System;
    if ((attributes & marks) != marks) {
        QString detail;
        if (!setFileAttributes(path, attributes | marks, &code, &detail)) {
            // The marks only hide the folder; a file system that cannot keep
            // them (vfat, exfat, some network shares) must not stop every sync.
            if (code != int(FileAttributeError::NotSupported)) {
                setError(errorText, QStringLiteral("无法设置 .update 目录属性：%1").arg(code));
                return false;
            }
            qWarning().noquote() << "[文件更新] 此文件系统不能保存 .update 目录的隐藏和系统标记，照常继续："
                                 << detail;
        }
    }
    return true;
}

int restoreInheritedAccess(const QString &path)
{
    // Only the list an installer locks the folder down with is repaired; any
    // other list may be someone's deliberate choice and stays.
    bool lockedDown = false;
    // lockedDown means something only when the call returned 0. An error code is passed on, so a
    // list that could not be read is not mistaken for one that needs no repair.
    const int read = folderHasExactAccess(path, QString::fromLatin1(kLockedDownUpdateFolderAccess), &lockedDown);
    if (read != 0)
        return read;
    if (!lockedDown)
        return 0;
    // The inherited list flows into everything below, so nothing below may
    // lead elsewhere.
    QDirIterator below(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    // Walks the entire tree before changing anything, so a refusal leaves the access list as it
    // was. Hidden and system entries are included by the filter, and without the FollowSymlinks
    // flag the iterator does not descend through symbolic links.
    while (below.hasNext()) {
        const QString entry = below.next();
        int code = 0;
        const quint32 attributes = getFileAttributes(entry, &code);
        // Zero means success to the caller, so an unreadable entry that came with no error code is
        // reported as a general failure.
        if (attributes == FileAttribute::Invalid)
            return code != 0 ? code : int(WindowsError::GeneralFailure);
        if (attributes & FileAttribute::ReparsePoint)
            return WindowsError::CantAccessFile;
    }
    return restoreInheritedFolderAccess(path);
}

// Produces the text that checkLocalManifest later parses, so key names and value types here must
// match what is read there. Digests are written as hex text, and sizes as JSON numbers because the
// check rejects a size given as a string.
QByteArray buildInstalledManifest(const QString &appName, const UpdateManifest &manifest)
{
    QJsonArray files;
    for (const ManifestFileEntry &entry : manifest.files) {
        QJsonObject file;
        file.insert(QStringLiteral("path"), entry.path);
        file.insert(QStringLiteral("sha256"), QString::fromLatin1(entry.sha256.toHex()));
        file.insert(QStringLiteral("size"), QJsonValue(entry.size));
        files.append(file);
    }

    // QJsonObject keeps its keys sorted, so the text comes out in ascending key order.
    QJsonObject root;
    // Stored in its reduced form. The check reduces both sides again, so "My App" at commit and
    // "MyApp" at check still match.
    root.insert(QStringLiteral("appId"), sanitizeAppId(appName));
    root.insert(QStringLiteral("emptyDirs"), stringArray(manifest.emptyDirs));
    root.insert(QStringLiteral("files"), files);
    root.insert(QStringLiteral("installedVersion"), manifest.version);
    root.insert(QStringLiteral("managedRoots"), stringArray(manifest.managedRoots));
    root.insert(QStringLiteral("manifestVersion"), manifest.manifestVersion);
    root.insert(QStringLiteral("preserve"), stringArray(manifest.preserve));
    root.insert(QStringLiteral("releaseId"), QJsonValue(qint64(manifest.releaseId)));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Leaves *storedBytes untouched on failure, so the caller must look at the result before using it.
// A failure after the write leaves the new file in place; nothing here brings the previous one
// back.
bool commitInstalledManifest(const QString &path, const QByteArray &bytes, QString *errorText,
                             QByteArray *storedBytes)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!createFolderPath(parent)) {
        setError(errorText, EngineMessages::cannotCreateParentFolder(QDir::toNativeSeparators(parent)));
        return false;
    }

    // The atomic write replaces the file as a whole, so an interruption does not leave half a
    // manifest under the final name.
    QString writeError;
    if (!writeFileAtomically(path, bytes, &writeError)) {
        setError(errorText, QStringLiteral("无法原子提交 installed-manifest.json：%1").arg(writeError));
        return false;
    }

    QFile stored(path);
    if (!stored.open(QIODevice::ReadOnly)) {
        setError(errorText, QStringLiteral("无法重新读取已提交的 installed-manifest.json。"));
        return false;
    }
    const QByteArray readBack = stored.readAll();
    // readAll() reports no failure itself and may return only part of the data, so the error state
    // has to be asked for separately.
    if (stored.error() != QFileDevice::NoError) {
        setError(errorText, QStringLiteral("无法重新读取已提交的 installed-manifest.json。"));
        return false;
    }
    QJsonParseError parseError;
    // Only the parse error matters and the document is dropped. That the root is an object with
    // usable fields is left to checkLocalManifest.
    QJsonDocument::fromJson(readBack, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        setError(errorText, QStringLiteral("已提交的 installed-manifest.json 校验失败。"));
        return false;
    }
    if (storedBytes)
        *storedBytes = readBack;
    return true;
}

bool readRegistryState(const QString &appName, RegistryStateSnapshot *snapshot, QString *errorText)
{
    *snapshot = RegistryStateSnapshot();
    RegistryStore store;
    QList<RegistryValue> values;
    const int result = store.enumerateValues(RegistryRoot::LocalMachine, updaterRegistrySubKey(appName), &values);
    // A missing key is the normal case before a first commit: the snapshot keeps its defaults and
    // exists stays false. Any other error must fail, or a damaged store would look like a new
    // install.
    if (result == RegistryError::FileNotFound)
        return true; // nothing recorded yet
    if (result != RegistryError::Success) {
        qWarning().noquote() << "[文件更新] 无法读取下载器更新状态注册表"
                             << "code=" << result << registryErrorText(result);
        setError(errorText, kRegistryReadFailed);
        return false;
    }

    // Registry value names ignore case, so the comparisons do too. Unknown names are skipped. A
    // number that cannot be read keeps its default: ManifestFileSize stays -1, which no byte count
    // can equal, so the check later rejects the record.
    for (const RegistryValue &value : values) {
        const QString &name = value.name;
        qint64 number = 0;
        if (name.compare(kInstallPathValue, Qt::CaseInsensitive) == 0) {
            snapshot->installDirectory = registryText(value);
        } else if (name.compare(kInstalledVersionValue, Qt::CaseInsensitive) == 0) {
            snapshot->installedVersion = registryText(value);
        } else if (name.compare(kReleaseIdValue, Qt::CaseInsensitive) == 0) {
            if (registryNumber(value, &number))
                snapshot->releaseId = quint64(number);
        } else if (name.compare(kManifestFileSizeValue, Qt::CaseInsensitive) == 0) {
            if (registryNumber(value, &number))
                snapshot->manifestFileSize = number;
        } else if (name.compare(kManifestSha256Value, Qt::CaseInsensitive) == 0) {
            snapshot->manifestSha256 = registryText(value);
            // Only the digest and the update state count as a record. A key holding just
            // InstallPath fills in the directory but leaves exists false.
            snapshot->exists = true;
        } else if (name.compare(kUpdateStateValue, Qt::CaseInsensitive) == 0) {
            snapshot->updateState = registryText(value);
            snapshot->exists = true;
        }
    }
    return true;
}

RegistryStateSnapshot readRegistryState(const QString &appName)
{
    RegistryStateSnapshot snapshot;
    if (!readRegistryState(appName, &snapshot, nullptr))
        return RegistryStateSnapshot();
    return snapshot;
}

// From here until a commit or a restore rewrites the state, checkLocalManifest rejects the record,
// so a sync that stops halfway is not taken for a finished one.
bool markUpdating(const QString &appName, QString *errorText)
{
    return writeValues(appName, {stringValue(kUpdateStateValue, QStringLiteral("Updating"))}, errorText);
}

bool commitRegistryState(const QString &appName, const QString &installDirectory, const UpdateManifest &manifest,
                         const QByteArray &manifestBytes, QString *errorText)
{
    // Call this after commitInstalledManifest has succeeded, with the bytes it returned:
    // "Complete" declares that the file on disk matches this size and digest. The directory is
    // stored in absolute form, the form the check compares.
    return writeValues(appName,
                       recordedValues(absoluteInstallDirectory(installDirectory), manifest.version, manifest.releaseId,
                                      qint64(manifestBytes.size()), hexSha256(manifestBytes),
                                      QStringLiteral("Complete")),
                       errorText);
}

bool restoreRegistryState(const QString &appName, const RegistryStateSnapshot &snapshot, QString *errorText)
{
    RegistryStore store;
    const QString subKey = updaterRegistrySubKey(appName);
    // Clears the key first so that values written since the snapshot do not survive. A key that is
    // already gone counts as cleared. If the write below then fails, the key is left without the
    // old record, so the result must not be ignored.
    const int cleared = store.deleteAllValues(RegistryRoot::LocalMachine, subKey);
    if (cleared != RegistryError::Success && cleared != RegistryError::FileNotFound) {
        setError(errorText, kRegistryWriteFailed);
        return false;
    }
    if (!snapshot.exists)
        return true;
    return writeValues(appName,
                       recordedValues(snapshot.installDirectory, snapshot.installedVersion, snapshot.releaseId,
                                      snapshot.manifestFileSize, snapshot.manifestSha256, snapshot.updateState),
                       errorText);
}

// Passes no error text, so the result is the caller's only sign that the mark was not written.
// Like any state other than "Complete", it makes the next check fail.
bool markRecoveryRequired(const QString &appName)
{
    return writeValues(appName, {stringValue(kUpdateStateValue, QStringLiteral("RecoveryRequired"))}, nullptr);
}

LocalManifestState checkLocalManifest(const QString &appId, const QString &installDirectory,
                                      const RegistryStateSnapshot &snapshot)
{
    LocalManifestState state;
    const QString root = absoluteInstallDirectory(installDirectory);
    // Returns a copy of state as filled so far. A rejection late in the function therefore still
    // carries the version, release and file entries read up to that point, and callers must look
    // at trusted before relying on them.
    auto untrusted = [&state](const QString &reason) {
        state.trusted = false;
        state.reason = reason;
        return state;
    };

    QFile file(root + QLatin1Char('/') + kProtectedFolder + QLatin1Char('/') + kInstalledManifestName);
    if (!file.open(QIODevice::ReadOnly))
        return untrusted(QStringLiteral("本地 installed-manifest.json 不存在或无法读取。"));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return untrusted(QStringLiteral("本地 installed-manifest.json 不存在或无法读取。"));
    file.close();

    // The registry tests run before the JSON is parsed, so content that does not match the
    // recorded digest is never interpreted. The state is compared with exact case, unlike the path
    // and the digest.
    if (snapshot.updateState != QLatin1String("Complete"))
        return untrusted(QStringLiteral("注册表 UpdateState 不是 Complete。"));
    if (absoluteInstallDirectory(snapshot.installDirectory).compare(root, Qt::CaseInsensitive) != 0)
        return untrusted(QStringLiteral("注册表安装路径与当前安装目录不一致。"));
    // The cheap size comparison comes before hashing; it also catches a size that was never
    // recorded, since -1 cannot match.
    if (qint64(bytes.size()) != snapshot.manifestFileSize)
        return untrusted(QStringLiteral("本地清单大小与注册表记录不一致。"));
    if (hexSha256(bytes).compare(snapshot.manifestSha256, Qt::CaseInsensitive) != 0)
        return untrusted(QStringLiteral("本地清单 SHA-256 与注册表记录不一致。"));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return untrusted(QStringLiteral("本地清单 JSON 无法解析。"));
    const QJsonObject object = document.object();

    const QJsonValue manifestVersion = object.value(QStringLiteral("manifestVersion"));
    const double versionNumber = manifestVersion.toDouble();
    // JSON numbers arrive as doubles, so being whole is tested by hand: 1 and 2.0 pass; 1.5, 0 and
    // the string "1" do not.
    const bool versionValid = manifestVersion.isDouble() && std::isfinite(versionNumber)
        && std::floor(versionNumber) == versionNumber && versionNumber >= 1;
    if (!versionValid
        || sanitizeAppId(object.value(QStringLiteral("appId")).toString()) != sanitizeAppId(appId))
        return untrusted(QStringLiteral("本地清单协议版本或 appId 无效。"));

    state.installedVersion = object.value(QStringLiteral("installedVersion")).toString();
    const QJsonValue releaseValue = object.value(QStringLiteral("releaseId"));
    const double releaseNumber = releaseValue.toDouble();
    // The bound is 2^64, the first value quint64 cannot hold; converting a double outside the
    // range is undefined in C++. An unusable value leaves releaseId at 0 and is judged by the
    // comparison with the registry at the end.
    if (releaseValue.isDouble() && std::isfinite(releaseNumber) && releaseNumber >= 0
        && releaseNumber < 18446744073709551616.0)
        state.releaseId = quint64(releaseNumber);

    // Exactly 64 hex digits, so fromHex below yields the 32 bytes of a SHA-256. The test is needed
    // because fromHex skips invalid characters without reporting them.
    static const QRegularExpression digestPattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    const QJsonArray files = object.value(QStringLiteral("files")).toArray();
    for (const QJsonValue &item : files) {
        if (!item.isObject())
            return untrusted(QStringLiteral("本地清单 files 中存在非对象条目。"));
        const QJsonObject fileObject = item.toObject();
        // Normalised before the path tests and the key, so those judge the same spelling that is
        // stored in the entry.
        const QString path = normalizeRelativePath(fileObject.value(QStringLiteral("path")).toString());
        const QJsonValue sizeValue = fileObject.value(QStringLiteral("size"));
        const double size = sizeValue.toDouble();
        const QString digest = fileObject.value(QStringLiteral("sha256")).toString().trimmed();
        // Sizes beyond what a 64-bit count holds are no file's size.
        const bool sizeValid = sizeValue.isDouble() && std::isfinite(size) && size >= 0
            && size < 9223372036854775807.0;
        if (!isSafeRelativePath(path) || isProtectedRelativePath(path, Qt::CaseInsensitive) || !sizeValid
            || !digestPattern.match(digest).hasMatch())
            return untrusted(QStringLiteral("本地清单包含非法文件条目：%1").arg(path));
        // Keys ignore case as Windows paths do: "Bin/A.dll" and "bin/a.dll" both become
        // "bin/a.dll", and the second is rejected instead of silently replacing the first. The
        // entry itself keeps its original case for display and file access.
        const QString key = path.toLower();
        if (state.files.contains(key))
            return untrusted(QStringLiteral("本地清单包含重复文件路径：%1").arg(path));
        state.files.insert(key, ManifestFileEntry{path, qint64(size), QByteArray::fromHex(digest.toLatin1())});
    }

    state.emptyDirs = readStringArray(object.value(QStringLiteral("emptyDirs")));
    state.managedRoots = readStringArray(object.value(QStringLiteral("managedRoots")));
    state.preserve = readStringArray(object.value(QStringLiteral("preserve")));

    // Compares the two records field by field: release 12 in the manifest against 11 in the
    // registry is a mismatch even though size and digest agreed.
    if (snapshot.installedVersion != state.installedVersion || snapshot.releaseId != state.releaseId)
        return untrusted(QStringLiteral("本地清单版本或 releaseId 与注册表不一致。"));

    // The single place that sets trusted; reaching it means that every test above has passed.
    state.trusted = true;
    state.reason.clear();
    return state;
}

void applyManifestTrustPolicy(LocalManifestState *state)
{
    if (!state)
        return;
    // Must run before trusted is cleared, because the old verdict selects the text. In the
    // negative case the earlier reason is embedded in the new one, so calling this twice on the
    // same state would nest the message. Version, release and file entries are kept; only the
    // verdict and its reason change.
    state->reason = state->trusted
        ? QStringLiteral("ManifestFile 宏未启用，按配置强制现场校验全部受管理文件。")
        : QStringLiteral("ManifestFile 宏未启用，且本地清单原本也不可信：%1").arg(state->reason);
    state->trusted = false;

    qDebug().noquote() << "[文件更新][清单策略] ManifestFile 未启用，强制现场校验实际文件。";
    qDebug().noquote() << "[文件更新] 本地清单检查结果"
                       << "trusted=" << state->trusted
                       << "installedVersion=" << state->installedVersion
                       << "releaseId=" << state->releaseId
                       << "fileCount=" << state->files.size();
    qWarning().noquote() << QStringLiteral("[文件更新] 本地清单不可信，将现场校验文件。原因：") + state->reason;
}
