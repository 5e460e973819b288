// loom-publish: the maker's side of an update. Reads a release folder and
// writes update-manifest.json plus the file pool that a web server serves.

#include "tools/loom-publish/releasepublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

// Messages and paths may hold any character: written as UTF-8 on every system,
// as loom-sync and loom-reg write theirs, never in the ANSI code page of
// Windows, which turns Chinese into "?".
class Utf8Stream : public QTextStream
{
public:
    // The codec is set in the constructor, so even the temporary streams made for a single line of
    // output write UTF-8. Such a temporary flushes its text when it is destroyed at the end of the
    // statement.
    explicit Utf8Stream(FILE *file) : QTextStream(file) { setCodec("UTF-8"); }
};

// loom-publish keygen --out-dir DIR
int keygen(const QStringList &arguments, QTextStream &err)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption outDir(QStringLiteral("out-dir"), QStringLiteral("Folder for signing.key and signing.pub."),
                                    QStringLiteral("dir"));
    parser.addOption(outDir);
    // parse() is used instead of process(), which would print its own message and end the program
    // with 1 on a bad option. Here a refused command line has to return 2.
    if (!parser.parse(arguments) || !parser.isSet(outDir) || !parser.positionalArguments().isEmpty()) {
        err << "usage: loom-publish keygen --out-dir DIR\n";
        return 2;
    }
    QString publicKey;
    QString errorText;
    if (!generateSigningKeyFiles(parser.value(outDir), &publicKey, &errorText)) {
        err << "loom-publish: " << errorText << '\n';
        return 1;
    }
    // The public key goes to stdout and messages go to stderr, so a script can capture the key
    // alone.
    Utf8Stream(stdout) << publicKey << '\n';
    return 0;
}

// loom-publish sign --sign-key FILE DOC...
int sign(const QStringList &arguments, QTextStream &err)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption signKey(QStringLiteral("sign-key"), QStringLiteral("signing.key from keygen."),
                                     QStringLiteral("file"));
    parser.addOption(signKey);
    if (!parser.parse(arguments) || !parser.isSet(signKey) || parser.positionalArguments().isEmpty()) {
        err << "usage: loom-publish sign --sign-key FILE DOC...\n";
        return 2;
    }
    QByteArray key;
    QString errorText;
    // The key is read once, before the first document is touched. A key that cannot be used counts
    // as a refused argument and returns 2, whereas a document that cannot be signed returns 1.
    if (!readSigningKeyFile(parser.value(signKey), &key, &errorText)) {
        err << "loom-publish: " << errorText << '\n';
        return 2;
    }
    // Documents are signed in the order given and the first failure ends the run. With a.json,
    // b.json and c.json and a failure at b.json, a.json.sig has been written and c.json is not
    // tried. The "signed" lines on stdout tell how far it got.
    for (const QString &document : parser.positionalArguments()) {
        if (!signDocumentFile(document, key, &errorText)) {
            err << "loom-publish: " << errorText << '\n';
            return 1;
        }
        Utf8Stream(stdout) << "signed " << document << " -> " << document << ".sig\n";
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object has to exist before arguments() is called. The arguments are taken
    // from Qt and not from argv, because on Windows Qt reads the wide-character command line,
    // which keeps characters outside the ANSI code page.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("loom-publish"));
    const QStringList commandLine = QCoreApplication::arguments();
    // A command counts only as the first argument. Anywhere later the word is an ordinary
    // positional argument, which the publish command line refuses.
    if (commandLine.size() > 1 && (commandLine.at(1) == QLatin1String("keygen") || commandLine.at(1) == QLatin1String("sign"))) {
        Utf8Stream err(stderr);
        QStringList rest = commandLine;
        // Takes out the command but leaves the program name at index 0, because parse() skips the
        // first item. "loom-publish sign --sign-key K a.json" becomes "loom-publish --sign-key K
        // a.json", and a.json is then the one positional argument.
        const QString command = rest.takeAt(1);
        return command == QLatin1String("keygen") ? keygen(rest, err) : sign(rest, err);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes a release folder: writes <out>/update-manifest.json (every file with size and SHA-256,\n"
        "empty folders, managed roots, preserve rules) and copies the files into the pool folder so that\n"
        "<pool-url>/<path> serves each of them.\n"
        "With --downloader-file the newest downloader goes into <pool>/downloader/<version>/ and the\n"
        "manifest names its version (read from the file's version note), address, SHA-256 and size.\n"
        "With --version-check a version-check document naming the manifest is written as well.\n"
        "With --sign-key every document written gets a detached Ed25519 signature DOC.sig.\n"
        "loom-publish keygen --out-dir DIR makes a signing key; loom-publish sign --sign-key FILE DOC...\n"
        "signs documents written elsewhere (the resource-pack configuration).\n"
        "With --previous-manifest and --previous-pool (given in pairs, once per older release) every\n"
        "changed file also gets a zstd patch from its copy in that release, written into\n"
        "<pool>/deltas/ and listed in the file's \"deltas\" when smaller than half of the file."));
    parser.addHelpOption();
    const QCommandLineOption release(QStringLiteral("release"), QStringLiteral("Release folder to publish."), QStringLiteral("dir"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Output folder (the served tree)."), QStringLiteral("dir"));
    const QCommandLineOption poolUrl(QStringLiteral("pool-url"), QStringLiteral("Address the pool is served at (downURL)."), QStringLiteral("url"));
    const QCommandLineOption poolDir(QStringLiteral("pool-dir"), QStringLiteral("Pool folder (default <out>/files)."), QStringLiteral("dir"));
    // Without this option the manifest is the release entry itself. With it, the entry is filed
    // under "apps" by this name, and the same name picks the application's entry when older
    // manifests are read.
    const QCommandLineOption app(QStringLiteral("app"), QStringLiteral("Write an \"apps\" entry with this name instead of a root manifest."), QStringLiteral("name"));
    const QCommandLineOption releaseId(QStringLiteral("release-id"), QStringLiteral("Release number (default: seconds since the epoch)."), QStringLiteral("n"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Version text of the release."), QStringLiteral("v"));
    // The default "1" is what parser.value() returns when the option is absent, so the number can
    // be converted below without an isSet() test.
    const QCommandLineOption manifestVersion(QStringLiteral("manifest-version"), QStringLiteral("Manifest protocol version (default 1)."), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption managedRoot(QStringLiteral("managed-root"), QStringLiteral("Folder whose whole content the release owns (repeatable)."), QStringLiteral("path"));
    const QCommandLineOption preserve(QStringLiteral("preserve"), QStringLiteral("Pattern of local files never touched (repeatable)."), QStringLiteral("pattern"));
    const QCommandLineOption downloaderVersion(QStringLiteral("downloader-version"), QStringLiteral("Version of the newest downloader."), QStringLiteral("v"));
    const QCommandLineOption downloaderUrl(QStringLiteral("downloader-url"), QStringLiteral("Address of the newest downloader."), QStringLiteral("url"));
    const QCommandLineOption downloaderFile(
        QStringLiteral("downloader-file"),
        QStringLiteral("The newest downloader executable; replaces --downloader-version and --downloader-url."),
        QStringLiteral("path"));
    const QCommandLineOption versionCheck(
        QStringLiteral("version-check"),
        QStringLiteral("Also write a version-check document naming the manifest (relative to --out)."),
        QStringLiteral("file"));
    const QCommandLineOption signKey(
        QStringLiteral("sign-key"),
        QStringLiteral("Sign every document written (DOC.sig beside it) with this signing.key."),
        QStringLiteral("file"));
    const QCommandLineOption expires(QStringLiteral("expires"),
                                     QStringLiteral("The documents expire this many days from now."),
                                     QStringLiteral("days"));
    // No value name is given, which makes this a plain switch; it is read with isSet() alone.
    const QCommandLineOption allowDowngrade(
        QStringLiteral("allow-downgrade"),
        QStringLiteral("Let installations of a higher release go back to this one."));
    const QCommandLineOption previousManifest(
        QStringLiteral("previous-manifest"),
        QStringLiteral("Manifest of an older release (file or http(s) address) to write patches from (repeatable)."),
        QStringLiteral("url-or-file"));
    const QCommandLineOption previousPool(
        QStringLiteral("previous-pool"),
        QStringLiteral("Folder holding that older release's files by path, its pool or release folder (repeatable)."),
        QStringLiteral("dir"));
    const QCommandLineOption jobs(QStringLiteral("jobs"),
                                  QStringLiteral("Patches made at once (default: the number of processor threads)."),
                                  QStringLiteral("n"));
    parser.addOptions({release, out, poolUrl, poolDir, app, releaseId, version, manifestVersion, managedRoot,
                       preserve, downloaderVersion, downloaderUrl, downloaderFile, versionCheck, signKey, expires,
                       allowDowngrade, previousManifest, previousPool, jobs});
    // Usage errors end with 2, like every other refused argument, so a
    // script can tell them from a failed publish (1).
    Utf8Stream err(stderr);
    if (!parser.parse(QCoreApplication::arguments())) {
        err << "loom-publish: " << parser.errorText() << '\n';
        return 2;
    }
    // parse() merely records that help was asked for, so it is answered here. This comes before
    // the test for required options, so that "--help" alone prints the text and returns 0.
    if (parser.isSet(QStringLiteral("help"))) {
        Utf8Stream(stdout) << parser.helpText();
        return 0;
    }
    // Positional arguments are refused because they usually come from a missing quote: --release
    // My Files sets the folder to "My" and leaves "Files" over.
    if (!parser.isSet(release) || !parser.isSet(out) || !parser.isSet(poolUrl) || !parser.positionalArguments().isEmpty()) {
        err << "usage: loom-publish --release DIR --out DIR --pool-url URL [options]; see --help\n";
        return 2;
    }
    // publishDownloader writes the same two manifest keys from the file itself, so values given by
    // hand would be silently replaced.
    if (parser.isSet(downloaderFile) && (parser.isSet(downloaderVersion) || parser.isSet(downloaderUrl))) {
        err << "loom-publish: --downloader-file takes the version and address from the file; "
               "give neither --downloader-version nor --downloader-url with it\n";
        return 2;
    }
    // values() keeps the order of the command line, and the pairs are formed by position:
    // manifests A, B and pools P, Q give (A, P) and (B, Q), however the options are interleaved.
    // Equal counts are the one thing checked here. A pool paired with the wrong manifest shows up
    // later, as copies skipped because they differ from it.
    const QStringList previousManifests = parser.values(previousManifest);
    const QStringList previousPools = parser.values(previousPool);
    if (previousManifests.size() != previousPools.size()) {
        err << "loom-publish: give --previous-manifest and --previous-pool in pairs, once per older release\n";
        return 2;
    }
    PublishOptions options;
    for (int i = 0; i < previousManifests.size(); ++i)
        options.previousReleases.append({previousManifests.at(i), previousPools.at(i)});
    // An option that was not given yields an empty string, which publishRelease takes as "not
    // set". An empty poolDir, for example, becomes the folder "files" inside the output folder.
    options.releaseDir = parser.value(release);
    options.outputDir = parser.value(out);
    options.poolUrl = parser.value(poolUrl);
    options.poolDir = parser.value(poolDir);
    options.appName = parser.value(app);
    options.version = parser.value(version);
    options.downloaderVersion = parser.value(downloaderVersion);
    options.downloaderUrl = parser.value(downloaderUrl);
    options.downloaderFile = parser.value(downloaderFile);
    options.versionCheckFile = parser.value(versionCheck);
    options.managedRoots = parser.values(managedRoot);
    options.preserve = parser.values(preserve);
    bool ok = true;
    if (parser.isSet(releaseId)) {
        // 0 is refused because publishRelease takes it as "no number given" and uses the clock.
        // The upper bound is 2^53 - 1: the number is stored in JSON as a double, which holds every
        // whole number up to there exactly.
        options.releaseId = parser.value(releaseId).toULongLong(&ok);
        if (!ok || options.releaseId == 0 || options.releaseId > 9007199254740991ULL) {
            err << "loom-publish: --release-id must be a whole number from 1 to 9007199254740991\n";
            return 2;
        }
    }
    if (parser.isSet(jobs)) {
        // toInt() clears ok for text that is not a number and for one too large for an int. Values
        // below 1 are refused because publishDeltas reads them as "use the number of processor
        // threads".
        options.jobs = parser.value(jobs).toInt(&ok);
        if (!ok || options.jobs < 1) {
            err << "loom-publish: --jobs must be a whole number of at least 1\n";
            return 2;
        }
    }
    // Each conversion sets ok anew, so no result of an earlier option is carried into this test.
    options.manifestVersion = parser.value(manifestVersion).toInt(&ok);
    if (!ok || options.manifestVersion < 1) {
        err << "loom-publish: --manifest-version must be a whole number of at least 1\n";
        return 2;
    }

    options.allowDowngrade = parser.isSet(allowDowngrade);
    if (parser.isSet(expires)) {
        // 0 must not get through as a given value: addExpiry writes no expiry for it, and the
        // documents would then never expire.
        options.expiresDays = parser.value(expires).toInt(&ok);
        if (!ok || options.expiresDays < 1) {
            err << "loom-publish: --expires must be a whole number of days of at least 1\n";
            return 2;
        }
    }
    QString errorText;
    // Read before publishRelease starts, so a wrong key file is reported while the output and the
    // pool are still untouched. If the option is absent, no key is read here.
    if (parser.isSet(signKey) && !readSigningKeyFile(parser.value(signKey), &options.signingKey, &errorText)) {
        err << "loom-publish: " << errorText << '\n';
        return 2;
    }

    QString summary;
    // From here on a failure returns 1: the arguments were accepted, but the publishing itself did
    // not succeed.
    if (!publishRelease(options, &summary, &errorText)) {
        err << "loom-publish: " << errorText << '\n';
        return 1;
    }
    Utf8Stream(stdout) << summary << '\n';
    return 0;
}
