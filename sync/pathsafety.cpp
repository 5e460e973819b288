/*
 * Decides which paths the update may touch, and walks and deletes within those bounds. Manifest
 * text is normalised, tested as text, joined to its base, tested again as a prefix, and finally
 * checked on disk for links along the way. Folder paths are first collapsed to one clean absolute
 * spelling, because the prefix tests compare plain strings. Collapsed folders and compiled
 * preserve patterns are cached per thread, so no locking is needed. The walk applies the same
 * naming rules in reverse, listing only files whose paths could stand in a manifest.
 */
#include "sync/pathsafety.h"

#include "platform/fileattributes.h"
#include "platform/fileoperations.h"
#include "sync/updatemanifest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QThreadStorage>

namespace {

// Each thread's caches. Not thread_local: with mingw-w64 a thread's emulated
// TLS can be freed before its thread_local destructors run, and a QString
// destroyed there crashes the ending thread; QThreadStorage frees these
// itself once the thread is gone.
struct PathCaches
{
    struct Collapsed
    {
        QString path;
        QString result;
    };
    // A ring of four: next is the slot to overwrite, so a fifth distinct folder replaces the
    // first. Keys are the paths as passed, so the same folder written with backslashes and with
    // slashes takes two slots.
    Collapsed recent[4];
    int next = 0;
    QHash<QString, QRegularExpression> expressions;
};

// QThreadStorage creates the object on a thread's first call, and the reference must stay within
// that thread.
PathCaches &pathCaches()
{
    static QThreadStorage<PathCaches> caches;
    return caches.localData();
}

QString collapsedAbsolute(const QString &path)
{
    // Every file of a sync resolves against the same few folders; an absolute
    // one collapses the same way each time, whatever the working folder.
    PathCaches &caches = pathCaches();
    auto &recent = caches.recent;
    int &next = caches.next;
    // Unused slots hold an empty path. Without this test an empty argument would match one of them
    // and return an empty result instead of the working folder.
    if (!path.isEmpty()) {
        for (const PathCaches::Collapsed &known : recent) {
            if (known.path == path)
                return known.result;
        }
    }
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString result = QDir::cleanPath(QDir(text).absolutePath());
    // A relative path is never stored, since its result changes with the working folder.
    if (!path.isEmpty() && QDir::isAbsolutePath(text)) {
        recent[next] = PathCaches::Collapsed{path, result};
        next = (next + 1) % 4;
    }
    return result;
}

// A root such as "C:/" already ends in a slash; a second one would make every prefix test against
// it fail.
QString withTrailingSlash(const QString &base)
{
    return base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
}

// Compiled preserve patterns; the planner asks for every file of an installation.
const QRegularExpression &preserveExpression(const QString &rule)
{
    QHash<QString, QRegularExpression> &cache = pathCaches().expressions;
    auto it = cache.constFind(rule);
    if (it == cache.constEnd()) {
        // Clears everything rather than tracking age, so the cache never exceeds 513 patterns. The
        // reference returned by an earlier call is invalid after that, so use it before asking for
        // another rule.
        if (cache.size() > 512)
            cache.clear();
        it = cache.insert(rule, QRegularExpression(globToRegex(rule), QRegularExpression::CaseInsensitiveOption));
    }
    return it.value();
}

// base and target already collapsed to clean absolute paths.
bool crossesReparsePoint(const QString &base, const QString &target)
{
    // The base itself is accepted without looking at the disk, even when it is a link.
    if (target.compare(base, Qt::CaseInsensitive) == 0)
        return false;
    // Nothing outside the base can be vouched for.
    if (!isPathInside(base, target))
        return true;

    // Cuts off the base with its slash. For "C:/App" and "C:/App/data/x.dll" seven characters go,
    // and the loop looks at "C:/App/data" and then "C:/App/data/x.dll", so the target itself is
    // examined as well.
    const QStringList parts = target.mid(withTrailingSlash(base).size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = base;
    for (const QString &part : parts) {
        current = withTrailingSlash(current) + part;
        int code = 0;
        const quint32 attributes = getEntryKindAttributes(current, &code);
        if (attributes == FileAttribute::Invalid) {
            // Below a missing component nothing can exist, so no link can follow.
            if (code == FileAttributeError::FileNotFound || code == FileAttributeError::PathNotFound)
                return false;
            continue; // unreadable attributes count as no reparse point
        }
        if (attributes & FileAttribute::ReparsePoint)
            return true;
    }
    return false;
}

} // namespace

bool isPathInside(const QString &base, const QString &path)
{
    const QString prefix = withTrailingSlash(base);
    // The length test excludes the base itself, even when it is written with its trailing slash.
    return path.size() > prefix.size() && path.startsWith(prefix, Qt::CaseInsensitive);
}

// *absolutePath is written only on success. The link check reads the disk, so the answer holds for
// the folders as they are at the time of the call.
bool resolveInside(const QString &baseDir, const QString &relativePath, QString *absolutePath,
                   QString *errorText)
{
    const QString normalized = normalizeRelativePath(relativePath);
    if (!isSafeRelativePath(normalized)) {
        if (errorText)
            *errorText = QStringLiteral("文件清单包含非法相对路径：%1").arg(relativePath);
        return false;
    }
    const QString base = collapsedAbsolute(baseDir);
    // Collapsing again after the join resolves any remaining dot segments, so the prefix test
    // below sees the path that would really be used.
    const QString target = QDir::cleanPath(withTrailingSlash(base) + normalized);
    if (!isPathInside(base, target)) {
        if (errorText)
            *errorText = QStringLiteral("文件路径越过目标目录：%1").arg(relativePath);
        return false;
    }
    if (crossesReparsePoint(base, target)) {
        if (errorText)
            *errorText = QStringLiteral("文件路径包含符号链接或重解析点，已拒绝：%1").arg(relativePath);
        return false;
    }
    if (absolutePath)
        *absolutePath = target;
    return true;
}

bool pathCrossesReparsePoint(const QString &baseDir, const QString &absolutePath)
{
    return crossesReparsePoint(collapsedAbsolute(baseDir), collapsedAbsolute(absolutePath));
}

QString globToRegex(const QString &pattern)
{
    QString result = QStringLiteral("^");
    QString literal;
    // Escapes a whole run at once rather than one character at a time, which would put a backslash
    // between the two halves of a surrogate pair.
    const auto flush = [&]() {
        if (!literal.isEmpty()) {
            result += QRegularExpression::escape(literal);
            literal.clear();
        }
    };
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('*')) {
            flush();
            if (i + 1 < pattern.size() && pattern.at(i + 1) == QLatin1Char('*')) {
                result += QLatin1String(".*");
                // Steps over the second star so it is not read again as a single one. Three stars
                // therefore give ".*" followed by "[^/]*".
                ++i;
            } else {
                result += QLatin1String("[^/]*");
            }
        } else if (c == QLatin1Char('?')) {
            flush();
            result += QLatin1String("[^/]");
        } else {
            literal += c;
        }
    }
    // Text after the last wildcard is still waiting in literal and would be lost without this.
    flush();
    result += QLatin1Char('$');
    return result;
}

// The built-in protection is tested first, so it holds even with an empty rule list.
bool isPreserved(const QString &relativePath, const QStringList &preserveRules)
{
    const QString path = normalizeRelativePath(relativePath);
    if (isProtectedRelativePath(path, Qt::CaseSensitive))
        return true;

    for (const QString &entry : preserveRules) {
        QString rule = entry.trimmed();
        rule.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (rule.endsWith(QLatin1String("/**"))) {
            const QString folder = rule.left(rule.size() - 3);
            if (path.compare(folder, Qt::CaseInsensitive) == 0
                || path.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive))
                return true;
        }
        if (preserveExpression(rule).match(path).hasMatch())
            return true;
    }
    return false;
}

// Each case only picks a message with a place for the path, and an empty message means no
// conflict. A link does not count as a directory here, so it is refused for CreateDirectory but
// passes for the two file operations.
bool checkTargetKind(const QFileInfo &fileInfo, bool exists, TargetOperation operation, QString *errorText)
{
    if (!exists)
        return true;
    const bool isDirectory = entryKind(fileInfo) == EntryKind::Directory;
    QString message;
    switch (operation) {
    case TargetOperation::InstallFile:
        if (isDirectory)
            message = QStringLiteral("下载目标路径已是目录，已拒绝：%1");
        break;
    case TargetOperation::RemoveFile:
        if (isDirectory)
            message = QStringLiteral("更新清单要求移除目录，已拒绝：%1");
        break;
    case TargetOperation::CreateDirectory:
        if (!isDirectory)
            message = QStringLiteral("目录操作目标路径不是目录，已拒绝：%1");
        break;
    }
    if (message.isEmpty())
        return true;
    if (errorText)
        *errorText = message.arg(QDir::toNativeSeparators(fileInfo.absoluteFilePath()));
    return false;
}

bool removePlainFile(const QString &absolutePath, QString *errorText)
{
    const EntryKind kind = entryKind(absolutePath);
    // An absent file is a success, so a removal can be repeated after an interrupted run.
    if (kind == EntryKind::Missing)
        return true;
    if (kind != EntryKind::File) {
        if (errorText)
            *errorText = QStringLiteral("拒绝删除非普通文件：%1").arg(absolutePath);
        return false;
    }
    const QFile::Permissions permissions = QFile::permissions(absolutePath);
    // Windows refuses to delete a read-only file, so the owner's write bit is added first.
    if (!(permissions & QFileDevice::WriteOwner))
        (void)setFileModeBits(absolutePath, permissions | QFileDevice::WriteOwner); // a failure shows in the delete
    QString error;
    if (!removeFileEntry(absolutePath, &error)) {
        if (errorText)
            *errorText = QStringLiteral("删除旧文件失败：%1（%2）").arg(absolutePath, error);
        return false;
    }
    return true;
}

// The base itself is refused, because isPathInside is strict. For "C:/App/.update/staging" the
// link check covers the parent "C:/App/.update" but not the last component, which is why a link
// standing in the folder's place can still be removed.
bool removeFolderInside(const QString &baseDir, const QString &folder)
{
    const QString target = collapsedAbsolute(folder);
    const QString parent = QFileInfo(target).absolutePath();
    const QString base = collapsedAbsolute(baseDir);
    if (!isPathInside(base, target) || (parent.compare(base, Qt::CaseInsensitive) != 0
                                        && pathCrossesReparsePoint(base, parent)))
        return false;
    return removeFolderTree(target);
}

bool isRepresentableName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (const QChar c : name) {
        // Codes below 0x20 are the control characters.
        if (c.unicode() < 0x20 || forbidden.contains(c))
            return false;
    }
    if (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')))
        return false;
    // A device whatever follows its name: blanks, an extension. Windows counts
    // the superscript digits as digits here.
    static const QStringList devicePrefixes{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                            QStringLiteral("NUL"), QStringLiteral("COM"), QStringLiteral("LPT")};
    // A cheap filter before the expression: most names share no three-letter start with a device.
    // CONIN$ and CONOUT$ need no entry of their own because they begin with CON.
    if (!devicePrefixes.contains(name.left(3), Qt::CaseInsensitive))
        return true;
    static const QChar superscriptDigits[] = {QChar(0x00b9), QChar(0x00b2), QChar(0x00b3)};
    static const QString superscripts(superscriptDigits, 3);
    // The superscript digits replace both %1 marks. "con .txt" matches (device, blank, extension)
    // and is refused, while "COM10" and "console.log" do not, because only blanks or a dot may
    // follow the device name.
    static const QRegularExpression deviceName(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9%1]|LPT[1-9%1]|CONIN\\$|CONOUT\\$) *(\\..*)?$").arg(superscripts),
        QRegularExpression::CaseInsensitiveOption);
    return !deviceName.match(name).hasMatch();
}

// Uses an explicit stack instead of recursion, so nesting depth costs no call stack. The files of
// a folder are visited before those of its sub-folders, and the order among entries is whatever
// the listing gives.
bool walkInstalledFiles(const QString &folder, const QString &relativeTo, const InstalledFileVisitor &visit,
                        const SkippedEntryVisitor &skipped)
{
    const QString root = collapsedAbsolute(relativeTo);
    const QDir rootDir(root);
    QStringList pending{collapsedAbsolute(folder)};
    // A missing start folder, or one that is a file or a link, is an empty installation and not an
    // error: the walk returns true without a visit.
    if (entryKind(pending.first()) != EntryKind::Directory)
        return true;
    while (!pending.isEmpty()) {
        const QString current = pending.takeLast();
        QDirIterator it(current, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            const EntryKind kind = entryKind(info);
            // Tested before the name check, so a link is not reported to skipped either.
            if (kind == EntryKind::Link)
                continue; // neither followed nor listed
            const bool isDirectory = kind == EntryKind::Directory;
            const QString absolute = info.absoluteFilePath();
            const QString found = rootDir.relativeFilePath(absolute);
            const QString relative = normalizeRelativePath(found);
            // Such a name could never be planned under its own name: it would
            // fail the sync or be planned again on every run.
            if (!isRepresentableName(it.fileName()) || relative != found || !isSafeRelativePath(relative)) {
                if (skipped)
                    skipped(found, isDirectory);
                // A folder refused here is never put on the stack, which leaves out everything
                // below it with a single report.
                continue;
            }
            if (!isDirectory && kind != EntryKind::File)
                continue; // sockets, pipes, devices
            if (isDirectory) {
                pending.append(absolute);
                continue;
            }
            if (!visit(relative, absolute))
                return false;
        }
    }
    return true;
}

QStringList listInstalledFiles(const QString &folder, const QString &relativeTo)
{
    QStringList files;
    // The visitor never stops the walk, so its return value has nothing to tell here.
    walkInstalledFiles(folder, relativeTo, [&files](const QString &relativePath, const QString &) {
        files.append(relativePath);
        return true;
    });
    return files;
}
