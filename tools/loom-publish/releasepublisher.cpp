/*
 * Turns a release folder into what clients download: a pool of file copies and a JSON manifest
 * describing them, signed when a key is given. publishRelease checks the options and folders,
 * scans and hashes the release, has publishDeltas make patches, fills the pool and then writes the
 * manifest, followed by the optional version-check document. That order matters: patches may need
 * old pool files that the copying replaces, and the manifest is written after the files it names
 * are in place. The remaining functions create, read and use the Ed25519 key; writeDocument signs
 * through the same signDocumentFile that the sign command calls.
 */
#include "tools/loom-publish/releasepublisher.h"

#include "net/documentsignature.h"

#include "app/failure.h"
#include "platform/accessrules.h"
#include "platform/fileoperations.h"
#include "platform/fileversion.h"
#include "platform/windowserror.h"
#include "tools/loom-publish/deltapublisher.h"
#include "sync/filehash.h"
#include "sync/updatemanifest.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace {

// One file found by scanRelease, with its path relative to the release root and "/" as separator,
// and its size at the time of the scan.
struct ReleaseFile
{
    QString path;
    qint64 size = 0;
};

// A release path the engine would change or refuse cannot be published:
// the installed name would differ from the released one.
bool checkReleasePath(const QString &path, QSet<QString> *seen, QString *errorText)
{
    // A path has to come out of normalisation unchanged, or the client would install it under
    // another name than the manifest lists. A backslash, legal in a file name on Linux, is refused
    // because Windows reads it as a separator.
    if (normalizeRelativePath(path) != path || !isSafeRelativePath(path) || path.contains(QLatin1Char('\\')))
        return fail(errorText, QStringLiteral("release holds a name the updater cannot install: %1").arg(path));
    if (isProtectedRelativePath(path, Qt::CaseSensitive))
        return fail(errorText, QStringLiteral("release holds the reserved folder .update: %1").arg(path));
    if (isRollbackFolderName(path))
        return fail(errorText, QStringLiteral("release holds a name reserved for the updater's rollback folders: %1")
                                   .arg(path));
    // Folders pass through here as well as files, so a folder "Data" beside a file "data" is
    // refused too. On a file system that ignores letter case the two would be one name.
    const QString key = path.toLower();
    if (seen->contains(key))
        return fail(errorText, QStringLiteral("release holds names that differ only in letter case: %1").arg(path));
    seen->insert(key);
    return true;
}

// Walks the whole tree and fails at the first entry that cannot be published, so a release goes
// out complete or not at all. Both lists are sorted at the end, because the iterator promises no
// order.
bool scanRelease(const QString &root, QList<ReleaseFile> *files, QStringList *emptyDirs, QString *errorText)
{
    const QDir base(root);
    QSet<QString> seen;
    // Hidden and system entries are asked for so that nothing in the folder is left out silently.
    // Without them a hidden file would be missing from the manifest with no message.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString path = base.relativeFilePath(info.filePath());
        // Tested before isDir() and isFile(), which follow a link and would report the kind of its
        // target.
        if (info.isSymLink())
            return fail(errorText, QStringLiteral("release holds a symbolic link, which cannot be published: %1").arg(path));
        if (!checkReleasePath(path, &seen, errorText))
            return false;
        if (info.isDir()) {
            // A folder that cannot be listed would be published as empty, and every
            // client would then delete its copies of the files in it.
            if (!info.isReadable() || !info.isExecutable())
                return fail(errorText, QStringLiteral("release holds a folder that cannot be read: %1").arg(path));
            // Uses the same filter as the walk, so a folder holding just a hidden file does not
            // count as empty. A folder that holds only an empty subfolder is not listed itself;
            // the subfolder's path implies it.
            if (QDir(info.filePath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                emptyDirs->append(path);
        } else if (info.isFile()) {
            files->append({path, info.size()});
        } else {
            return fail(errorText, QStringLiteral("release holds something that is not a file or folder: %1").arg(path));
        }
    }
    // A stable order: by the lower-cased key the engine sorts by, then as written.
    auto byKey = [](const QString &a, const QString &b) {
        // Comparing lower-cased names gives A.txt, b.txt, C.txt, where a plain comparison would
        // put C.txt before b.txt.
        const int c = QString::compare(a.toLower(), b.toLower());
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(files->begin(), files->end(), [&](const ReleaseFile &a, const ReleaseFile &b) { return byKey(a.path, b.path); });
    std::sort(emptyDirs->begin(), emptyDirs->end(), byKey);
    return true;
}

// Gives the digest as lower-case hexadecimal text, the form used in the manifest and in the names
// of patches, and adds the path to the error message.
bool hashFile(const QString &path, QByteArray *digest, QString *errorText)
{
    QByteArray raw;
    QString error;
    if (!fileSha256(path, nullptr, &raw, &error))
        return fail(errorText, QStringLiteral("cannot hash %1: %2").arg(path, error));
    *digest = raw.toHex();
    return true;
}

// The pool holds copies, so later edits of the release folder cannot change
// what has been published.
bool placeInPool(const QString &source, const QString &target, QString *errorText)
{
    if (!createFolderPath(QFileInfo(target).absolutePath()))
        return fail(errorText, QStringLiteral("cannot create pool folder for %1").arg(target));
    // QFile::copy refuses to overwrite, so a copy left by an earlier publish has to be removed
    // first.
    if (QFileInfo::exists(target) && !QFile::remove(target))
        return fail(errorText, QStringLiteral("cannot replace pool file %1").arg(target));
    if (!QFile::copy(source, target))
        return fail(errorText, QStringLiteral("cannot copy %1 into the pool").arg(source));
    return true;
}

// An empty list gives an empty array, so the key is still present in the manifest.
QJsonArray toArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &item : list)
        array.append(item);
    return array;
}

// The lists go through the engine's own check, so a manifest it would refuse
// is never written; the checked (normalised, de-duplicated) form is published.
bool checkPathList(const char *name, QStringList *list, bool isPattern, QString *errorText)
{
    // Blank items are dropped before the check, so an empty value from a script, as in --preserve
    // "", adds no rule. The caller's list is replaced only after the check has passed.
    QStringList checked;
    for (const QString &item : qAsConst(*list)) {
        if (!item.trimmed().isEmpty())
            checked.append(item.trimmed());
    }
    QString error;
    // The engine's check gets the manifest key as the name, while the message shows the
    // command-line option, which is what the user typed.
    if (!validatePathList(QString::fromLatin1(name), &checked, isPattern, &error))
        return fail(errorText, QStringLiteral("invalid --%1 item (%2)")
                                   .arg(QLatin1String(isPattern ? "preserve" : "managed-root"), error));
    *list = checked;
    return true;
}

bool isInside(const QString &path, const QString &folder)
{
    // Both paths are made absolute and cleaned, so "out/../release" and "release" compare as
    // equal. The added "/" keeps neighbours apart: /srv/release2 starts with /srv/release but does
    // not lie inside it. A folder counts as inside itself.
    const QString a = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString b = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return a == b || a.startsWith(b + QLatin1Char('/'));
}

// The applications already in the shared manifest at path, which the new entry joins.
// A manifest that exists but cannot be read or parsed is never replaced: the other
// applications' entries would be lost.
[[nodiscard]] bool readExistingApps(const QString &path, QJsonObject *apps, QString *errorText)
{
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is gone. The second test sends such
    // a link on to open(), which reports the failure, where otherwise it would pass for "no
    // manifest yet".
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile existing(path);
    if (!existing.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("existing %1 cannot be read (%2); not replacing it")
                                   .arg(QDir::toNativeSeparators(path), existing.errorString()));
    QJsonParseError parseError;
    const QJsonDocument old = QJsonDocument::fromJson(existing.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !old.isObject())
        return fail(errorText, QStringLiteral("existing %1 is not a JSON object; not replacing it")
                                   .arg(QDir::toNativeSeparators(path)));
    // A manifest with "files" at its top level describes a single product and not a set of
    // applications. In that case apps is left as it was, and the new document takes the old one's
    // place.
    if (!old.object().contains(QStringLiteral("files")))
        *apps = old.object().value(QStringLiteral("apps")).toObject();
    return true;
}

// The downloader goes into its own folder of the pool, named by its
// version, so it never meets a release file and an old copy stays servable.
// Downloaders look for their own file name in that folder, so the file keeps
// its name; one whose name ends in ".exe" is addressed directly.
[[nodiscard]] bool publishDownloader(const PublishOptions &options, const QDir &pool, QJsonObject *entry, QString *errorText)
{
    const QFileInfo file(options.downloaderFile);
    if (!file.isFile())
        return fail(errorText, QStringLiteral("downloader file not found: %1").arg(options.downloaderFile));
    if (file.size() <= 0)
        return fail(errorText, QStringLiteral("downloader file is empty: %1").arg(options.downloaderFile));
    // The version comes from the file itself, so the manifest cannot name another version than the
    // one being served. It also names the pool folder, which is why a file without one is refused.
    const QString version = readFileProductVersion(file.absoluteFilePath());
    if (version.isEmpty())
        return fail(errorText, QStringLiteral("downloader file carries no version note: %1").arg(options.downloaderFile));
    QByteArray digest;
    if (!hashFile(file.absoluteFilePath(), &digest, errorText))
        return false;
    const QString folder = QStringLiteral("downloader/%1/").arg(version);
    if (!placeInPool(file.absoluteFilePath(), pool.filePath(folder + file.fileName()), errorText))
        return false;
    // Exactly one "/" has to stand between the pool address and the folder, whether or not the
    // address was given with one at its end.
    QString base = options.poolUrl.trimmed();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // For version 1.4.0, "My Tool.exe" is addressed as <pool-url>/downloader/1.4.0/My%20Tool.exe.
    // A file without the .exe ending gets the folder address <pool-url>/downloader/1.4.0/, to
    // which the downloader adds its own file name.
    QString address = base + folder;
    if (file.suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) == 0)
        address += QString::fromLatin1(QUrl::toPercentEncoding(file.fileName()));
    entry->insert(QStringLiteral("DownloaderVersion"), version);
    entry->insert(QStringLiteral("DownloaderURL"), address);
    entry->insert(QStringLiteral("DownloaderSha256"), QString::fromLatin1(digest));
    entry->insert(QStringLiteral("DownloaderSize"), double(file.size()));
    return true;
}

// A document as served: written atomically, then signed when a key is given.
[[nodiscard]] bool writeDocument(const QString &path, const QByteArray &bytes, const PublishOptions &options,
                                 QString *errorText)
{
    // QSaveFile writes to a temporary file and renames it on commit(). If anything fails before
    // that, a document already at this path keeps its old content.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) < 0 || !out.commit())
        return fail(errorText, QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
    // Signing comes after the commit because signDocumentFile reads the file back from disk. An
    // empty key means the document stays unsigned, which counts as success.
    return options.signingKey.isEmpty() || signDocumentFile(path, options.signingKey, errorText);
}

void addExpiry(QJsonObject *document, const PublishOptions &options)
{
    // UTC is used so that the text ends in "Z" and means the same moment in every time zone. With
    // 0 days the key is left out altogether.
    if (options.expiresDays > 0)
        document->insert(QStringLiteral("expires"),
                         QDateTime::currentDateTimeUtc().addDays(options.expiresDays).toString(Qt::ISODate));
}

// The document an installed product asks first; it names the manifest by an
// address relative to itself, so the served tree can move as a whole.
[[nodiscard]] bool writeVersionCheck(const QString &path, const QString &manifestPath, const QString &version,
                                     const PublishOptions &options, QString *errorText)
{
    // The file may be wanted in a folder that does not exist yet, and QSaveFile does not create
    // folders.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(errorText, QStringLiteral("cannot create folder for %1").arg(path));
    QJsonObject current{{QStringLiteral("updateManifestURL"),
                         QFileInfo(path).absoluteDir().relativeFilePath(QFileInfo(manifestPath).absoluteFilePath())}};
    if (!version.isEmpty())
        current.insert(QStringLiteral("version"), version);
    QJsonObject document{{QStringLiteral("CurrentVersion"), current}};
    addExpiry(&document, options);
    return writeDocument(path, QJsonDocument(document).toJson(), options, errorText);
}

} // namespace

bool publishRelease(const PublishOptions &options, QString *summary, QString *errorText)
{
    const QFileInfo releaseInfo(options.releaseDir);
    if (!releaseInfo.isDir() || releaseInfo.isSymLink())
        return fail(errorText, QStringLiteral("release folder not found: %1").arg(options.releaseDir));
    if (options.poolUrl.trimmed().isEmpty())
        return fail(errorText, QStringLiteral("the pool address (--pool-url) is required"));
    // The options are const and checkPathList rewrites the lists it is given, so it works on
    // copies.
    QStringList managedRoots = options.managedRoots;
    QStringList preserve = options.preserve;
    if (!checkPathList("managedRoots", &managedRoots, false, errorText)
        || !checkPathList("preserve", &preserve, true, errorText))
        return false;
    const QString poolFolder = options.poolDir.isEmpty()
        ? QDir(options.outputDir).filePath(QStringLiteral("files")) : options.poolDir;
    // Publishing into the release would publish its own output the next time.
    // Copying into a pool that holds the release would overwrite the sources.
    const QString releaseRoot = releaseInfo.absoluteFilePath();
    // Equal folders are refused as well, since isInside() is true for them. The test runs before
    // any folder is created or any file is copied.
    if (isInside(options.outputDir, releaseRoot) || isInside(poolFolder, releaseRoot) || isInside(releaseRoot, poolFolder))
        return fail(errorText, QStringLiteral("the release folder and the output and pool folders must not contain each other"));

    QList<ReleaseFile> files;
    QStringList emptyDirs;
    if (!scanRelease(releaseInfo.absoluteFilePath(), &files, &emptyDirs, errorText))
        return false;
    // A managed root must be a folder on the clients: one that is a file of the
    // release would make every later sync refuse it.
    for (const QString &root : qAsConst(managedRoots)) {
        // For the root "Data/Maps" a file "data/maps" is refused, and so is a file "data", which
        // would stand where the parent folder has to be. A file "data/map" passes, because the
        // comparison includes the "/" that follows.
        const QString key = root.toLower();
        for (const ReleaseFile &file : qAsConst(files)) {
            const QString fileKey = file.path.toLower();
            if (fileKey == key || key.startsWith(fileKey + QLatin1Char('/')))
                return fail(errorText, QStringLiteral("managed root %1 is a file of the release").arg(root));
        }
    }

    const QDir release(releaseInfo.absoluteFilePath());
    const QDir output(options.outputDir);
    const QString manifestPath = output.filePath(QStringLiteral("update-manifest.json"));
    // Several applications can share one manifest: keep the entries already there.
    QJsonObject apps;
    // Read before anything is written, so a shared manifest that cannot be understood stops the
    // run while the output and the pool are still as they were.
    if (!options.appName.isEmpty() && !readExistingApps(manifestPath, &apps, errorText))
        return false;
    if (!output.mkpath(QStringLiteral(".")))
        return fail(errorText, QStringLiteral("cannot create output folder %1").arg(options.outputDir));
    const QDir pool(poolFolder);

    // All files are hashed before the first is copied, because publishDeltas needs every new
    // digest to tell changed files from unchanged ones.
    QVector<PublishedFile> published;
    for (const ReleaseFile &file : files) {
        PublishedFile entry{file.path, release.filePath(file.path), file.size, QByteArray()};
        if (!hashFile(entry.sourcePath, &entry.sha256Hex, errorText))
            return false;
        published.append(entry);
    }
    // Before the pool gets the new files: an older release's copies may be in it.
    QHash<QString, QJsonArray> deltas;
    DeltaSummary deltaSummary;
    if (!options.previousReleases.isEmpty()
        && !publishDeltas(options.previousReleases, options.appName, published, pool.absolutePath(), options.jobs,
                          &deltas, &deltaSummary, errorText))
        return false;

    QJsonArray fileArray;
    qint64 totalBytes = 0;
    // Goes through the files in the scan's sorted order, so the same release always lists them in
    // the same order in the manifest.
    for (const PublishedFile &file : qAsConst(published)) {
        if (!placeInPool(file.sourcePath, pool.filePath(file.path), errorText))
            return false;
        QJsonObject entry{{QStringLiteral("path"), file.path},
                          {QStringLiteral("size"), double(file.size)},
                          {QStringLiteral("sha256"), QString::fromLatin1(file.sha256Hex)}};
        // publishDeltas files its arrays under the path as the new release spells it, so this
        // lookup needs no lower-casing. A file without a kept patch gets no "deltas" key.
        if (deltas.contains(file.path))
            entry.insert(QStringLiteral("deltas"), deltas.value(file.path));
        fileArray.append(entry);
        totalBytes += file.size;
    }

    // Seconds since the epoch grow from one publish to the next, so the default number of a later
    // release is higher as long as the clock is right.
    const quint64 releaseId = options.releaseId ? options.releaseId : quint64(QDateTime::currentSecsSinceEpoch());
    QJsonObject entry{{QStringLiteral("manifestVersion"), options.manifestVersion},
                      {QStringLiteral("releaseId"), double(releaseId)},
                      {QStringLiteral("downURL"), options.poolUrl.trimmed()},
                      {QStringLiteral("files"), fileArray},
                      {QStringLiteral("emptyDirs"), toArray(emptyDirs)},
                      {QStringLiteral("managedRoots"), toArray(managedRoots)},
                      {QStringLiteral("preserve"), toArray(preserve)}};
    if (!options.version.isEmpty())
        entry.insert(QStringLiteral("LatestVersion"), options.version);
    if (!options.downloaderVersion.isEmpty())
        entry.insert(QStringLiteral("DownloaderVersion"), options.downloaderVersion);
    if (!options.downloaderUrl.isEmpty())
        entry.insert(QStringLiteral("DownloaderURL"), options.downloaderUrl);
    // Runs after the two inserts above because it sets the same keys: when a downloader file is
    // given, the values read from it win.
    if (!options.downloaderFile.isEmpty() && !publishDownloader(options, pool, &entry, errorText))
        return false;
    if (options.allowDowngrade)
        entry.insert(QStringLiteral("allowDowngrade"), true);

    QJsonObject document = entry;
    if (!options.appName.isEmpty()) {
        // insert() replaces an entry of the same name and leaves the rest alone. If the shared
        // manifest holds A and B, publishing B again keeps A as it was and swaps B.
        apps.insert(options.appName, entry);
        document = QJsonObject{{QStringLiteral("apps"), apps}};
    }
    // Added to the finished document and not to the entry, so in a shared manifest the expiry
    // stands beside "apps" and covers all the applications in it.
    addExpiry(&document, options);

    if (!writeDocument(manifestPath, QJsonDocument(document).toJson(QJsonDocument::Indented), options, errorText))
        return false;

    QString versionCheckPath;
    if (!options.versionCheckFile.isEmpty()) {
        // A relative name is resolved against the output folder and not the working directory; an
        // absolute one is kept.
        versionCheckPath = QDir::cleanPath(output.absoluteFilePath(options.versionCheckFile));
        if (!writeVersionCheck(versionCheckPath, manifestPath, options.version, options, errorText))
            return false;
    }

    // The summary is optional: callers may pass null, so each part tests the pointer again. The
    // later parts append to the text set here.
    if (summary)
        *summary = QStringLiteral("published %1 files (%2 bytes), %3 empty folders, release %4 -> %5")
                       .arg(files.size()).arg(totalBytes).arg(emptyDirs.size()).arg(releaseId)
                       .arg(QDir::toNativeSeparators(manifestPath));
    if (summary && !options.previousReleases.isEmpty())
        *summary += QStringLiteral("\n%1 patches (%2 bytes) from %3 older releases%4")
                        .arg(deltaSummary.patches)
                        .arg(deltaSummary.patchBytes)
                        .arg(options.previousReleases.size())
                        .arg(deltaSummary.skipped ? QStringLiteral(", %1 older copies missing or changed, skipped")
                                                        .arg(deltaSummary.skipped)
                                                  : QString());
    if (summary && !versionCheckPath.isEmpty())
        *summary += QStringLiteral("\nversion check -> %1").arg(QDir::toNativeSeparators(versionCheckPath));
    return true;
}

bool generateSigningKeyFiles(const QString &folder, QString *publicKey, QString *errorText)
{
    QByteArray privateKey;
    if (!generateSigningKey(&privateKey, publicKey, errorText))
        return false;
    const QDir dir(folder);
    if (!dir.mkpath(QStringLiteral(".")))
        return fail(errorText, QStringLiteral("cannot create folder %1").arg(folder));
    const QString keyPath = dir.filePath(QStringLiteral("signing.key"));
    // Replacing a key would cut off every client that trusts the old public key, so an existing
    // file ends the command and the user has to move it.
    if (QFileInfo::exists(keyPath))
        return fail(errorText, QStringLiteral("%1 exists already; move it away first").arg(keyPath));
    // Made private while still empty: the key is never readable by others.
    QFile key(keyPath);
    const QByteArray text = privateKey.toBase64() + '\n';
    // Tells the two kinds of failure apart in the message: if open() or write() fails, this is
    // still Success and the file's own error text is used.
    int restricted = WindowsError::Success;
    // The conditions run from left to right and stop at the first failure, so the key is written
    // only after access has been restricted. NewOnly makes open() fail if the file has appeared
    // since the test above.
    if (!key.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || (restricted = restrictFileToCurrentUser(keyPath)) != WindowsError::Success
        || key.write(text) != text.size() || !key.flush()) {
        const QString reason = restricted != WindowsError::Success
            ? QStringLiteral("cannot make it private (error %1)").arg(restricted)
            : key.errorString();
        key.remove();
        return fail(errorText, QStringLiteral("cannot write %1: %2").arg(keyPath, reason));
    }
    key.close();
    // Written last, so signing.pub appears only once the private key is on disk. It gets no
    // restriction, since the public half is meant to be handed out.
    QSaveFile pub(dir.filePath(QStringLiteral("signing.pub")));
    if (!pub.open(QIODevice::WriteOnly) || pub.write(publicKey->toLatin1() + '\n') < 0 || !pub.commit())
        return fail(errorText, QStringLiteral("cannot write %1: %2").arg(pub.fileName(), pub.errorString()));
    return true;
}

bool readSigningKeyFile(const QString &path, QByteArray *privateKey, QString *errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("cannot read signing key %1: %2").arg(path, file.errorString()));
    // A key is one short line, so reading 1024 bytes is enough and a large file named by mistake
    // is not loaded. trimmed() drops the line break that keygen wrote. A character outside base64
    // gives an empty result, where the default would skip it and decode the rest.
    const QByteArray key = QByteArray::fromBase64(file.read(1024).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    QString publicKey;
    // Deriving the public key serves as the test that these bytes are a private key; the derived
    // key itself is not used. No error text is asked for, because the message below names the
    // file.
    if (!signingPublicKey(key, &publicKey, nullptr))
        return fail(errorText, QStringLiteral("%1 is not a signing key written by loom-publish keygen").arg(path));
    *privateKey = key;
    return true;
}

bool signDocumentFile(const QString &path, const QByteArray &privateKey, QString *errorText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // The signature covers the exact bytes on disk, so any later change to the document, even to
    // its white space, calls for signing it again.
    const QByteArray bytes = file.readAll();
    QByteArray signature;
    if (!signDocument(bytes, privateKey, &signature, errorText))
        return false;
    // The ending is added to the full name: update-manifest.json gets update-manifest.json.sig. An
    // earlier signature is replaced on commit().
    QSaveFile out(path + QStringLiteral(".sig"));
    if (!out.open(QIODevice::WriteOnly) || out.write(signature) < 0 || !out.commit())
        return fail(errorText, QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString()));
    return true;
}
