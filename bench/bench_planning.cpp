// Times planSync over an up-to-date installation against the standard tools
// hashing the same files: "openssl dgst -sha256" and a serial "sha256sum".
//
//   bench_planning [--dir FOLDER] [--runs N] [--small-files N] [--small-size BYTES] [--large-size BYTES]
//
// Two trees are made in a temporary folder (below FOLDER when given): many
// small files, and one large file. Every measurement runs with a warm page
// cache (each tree is read once first); the best of N runs is reported.

#include "sync/syncplan.h"
#include "sync/updatemanifest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>

namespace {

// One stream shared by all output here. It buffers, and the Qt::endl at the end of a line is what
// pushes the text out.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// One installation as both sides see it: the files on disk and the manifest describing them.
// relativePaths and manifest.files are filled together, one entry each per file; totalBytes serves
// the throughput figures.
struct Tree
{
    QString name;
    QString root;
    QStringList relativePaths;
    UpdateManifest manifest;
    qint64 totalBytes = 0;
};

// Returns the raw digest, 32 bytes for SHA-256, and not hex text, because that is the form the
// manifest entries are given.
QByteArray evpSha256(const QByteArray &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

// Incompressible content, different for every file.
void fillRandom(QByteArray *buffer, std::mt19937_64 *generator)
{
    auto *words = reinterpret_cast<quint64 *>(buffer->data());
    // Only whole 8-byte words are filled; up to 7 bytes at the end would keep their old content.
    // main() rounds both sizes to multiples of 8 to match.
    const int count = buffer->size() / int(sizeof(quint64));
    for (int i = 0; i < count; ++i)
        words[i] = (*generator)();
}

// An installation folder and the manifest that describes it, still without files.
void startTree(const QString &root, Tree *tree)
{
    // Nothing is ever fetched from the base address set here: its host name is reserved and cannot
    // resolve, and runPlanning() rejects a plan that contains downloads.
    tree->root = root;
    tree->manifest.version = QStringLiteral("1.0");
    tree->manifest.downloadBaseUrl = QStringLiteral("https://cdn.invalid/pool/");
    tree->manifest.manifestVersion = 1;
    tree->manifest.releaseId = 1;
    tree->manifest.preserve = QStringList{QStringLiteral(".update/**")};
}

bool makeSmallTree(const QString &root, int fileCount, int fileSize, Tree *tree)
{
    startTree(root, tree);
    // A fixed seed gives the same file contents on every run, which keeps results comparable.
    std::mt19937_64 generator(20000);
    QByteArray buffer(fileSize, '\0');
    // File 4321 goes to pack 4321 / 2000 = 2 and set (4321 / 100) % 20 = 3, giving
    // pack02/set03/file04321.bin.
    for (int i = 0; i < fileCount; ++i) {
        // 100 files per folder, folders two levels deep, like a real installation.
        const QString relative = QStringLiteral("pack%1/set%2/file%3.bin")
                                     .arg(i / 2000, 2, 10, QLatin1Char('0'))
                                     .arg((i / 100) % 20, 2, 10, QLatin1Char('0'))
                                     .arg(i, 5, 10, QLatin1Char('0'));
        const QString path = root + QLatin1Char('/') + relative;
        // Every hundredth file is the first in a new folder. The 99 after it rely on this call, so
        // the 100 here must agree with the path formula above.
        if (i % 100 == 0 && !QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        fillRandom(&buffer, &generator);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(buffer) != buffer.size())
            return false;
        tree->relativePaths.append(relative);
        // The digest comes from the buffer just written, so the manifest matches the disk and
        // planning should find nothing to do.
        tree->manifest.files.append(ManifestFileEntry{relative, buffer.size(), evpSha256(buffer)});
        tree->totalBytes += buffer.size();
    }
    return true;
}

// Writes and hashes the file piece by piece, so memory use stays at one 8 MiB buffer whatever the
// size.
bool makeLargeTree(const QString &root, qint64 size, Tree *tree)
{
    startTree(root, tree);
    if (!QDir().mkpath(root))
        return false;
    const QString relative = QStringLiteral("data/large.bin");
    QDir().mkpath(root + QStringLiteral("/data"));
    QFile file(root + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 generator(1);
    QByteArray buffer(8 * 1024 * 1024, '\0');
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    qint64 written = 0;
    while (written < size) {
        fillRandom(&buffer, &generator);
        // The last piece may be shorter: 20 MiB is written as 8, 8 and 4. Exactly the written
        // bytes enter the digest.
        const qint64 step = std::min<qint64>(buffer.size(), size - written);
        if (file.write(buffer.constData(), step) != step) {
            // The context is owned here and has to be released on this early return as well as
            // after the final digest.
            EVP_MD_CTX_free(context);
            return false;
        }
        EVP_DigestUpdate(context, buffer.constData(), size_t(step));
        written += step;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    tree->relativePaths.append(relative);
    tree->manifest.files.append(
        ManifestFileEntry{relative, size, QByteArray(reinterpret_cast<const char *>(digest), int(length))});
    tree->totalBytes = size;
    return true;
}

// Reads every file once and discards the data, so that the first tool measured does not pay for
// disk access the later ones avoid. Unbuffered skips Qt's own buffer. A file that does not open is
// passed over.
void warmPageCache(const Tree &tree)
{
    QByteArray buffer(1 << 20, '\0');
    for (const QString &relative : tree.relativePaths) {
        QFile file(tree.root + QLatin1Char('/') + relative);
        if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            while (file.read(buffer.data(), buffer.size()) > 0) {
            }
    }
}

// Returns the shortest time in seconds, or -1 on failure. It only ever clears *ok and never sets
// it, so several calls can share one flag, which the caller must start as true. The minimum is
// used because other activity on the machine can only add time.
double bestOf(int runs, const std::function<bool()> &body, bool *ok)
{
    double best = -1;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        if (!body()) {
            *ok = false;
            return -1;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        // A negative best means that no run has been timed yet.
        if (best < 0 || seconds < best)
            best = seconds;
    }
    return best;
}

bool runPlanning(const Tree &tree)
{
    SyncPlan plan;
    QString error;
    const std::atomic<int> cancel{0};
    // The cancel flag stays 0 and both callbacks are empty, so neither cancelling nor reporting to
    // a caller enters the time.
    if (!planSync(tree.root, tree.manifest, LocalManifestState(), FolderOwnership::Owned, &cancel,
                  SyncStatusCallback(), SyncProgressCallback(), &plan, &error)) {
        fprintf(stderr, "planSync failed: %s\n", qPrintable(error));
        return false;
    }
    // A plan with work in it means tree and manifest disagree; the time would then not be that of
    // an up-to-date installation, so the run fails.
    if (!plan.downloads.isEmpty() || !plan.removes.isEmpty()) {
        fprintf(stderr, "planSync found differences in an up-to-date tree\n");
        return false;
    }
    return true;
}

// One run of a tool over every file of the tree, from the tree's root.
bool runTool(const QString &program, const QStringList &leadingArguments, const Tree &tree)
{
    QProcess process;
    // Running in the root lets the relative paths be passed as they are, which keeps the one
    // command line short: 26 characters a file in the small tree, about 540 kB for 20000 files
    // with separators.
    process.setWorkingDirectory(tree.root);
    // Sent to the null device so that passing thousands of digest lines through a pipe does not
    // count towards the tool's time.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, leadingArguments + tree.relativePaths);
    // -1 waits without a limit. The call also returns false when the program could not be started,
    // so all three conditions are needed to accept a run.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        fprintf(stderr, "%s failed: %s\n", qPrintable(program), qPrintable(process.errorString()));
        return false;
    }
    return true;
}

// Hashes the files one by one on the calling thread, as a reference for what a plain Qt loop
// costs. The digests are not compared with the manifest.
bool runQtHash(const Tree &tree)
{
    for (const QString &relative : tree.relativePaths) {
        QFile file(tree.root + QLatin1Char('/') + relative);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            return false;
    }
    return true;
}

QString seconds(double value)
{
    return QStringLiteral("%1 s").arg(value, 8, 'f', 3);
}

QString ratio(double value, double reference)
{
    // Below 1 means that the first time is the shorter: 0.5 s against 1.25 s prints 0.400x.
    return QStringLiteral("%1x").arg(value / reference, 6, 'f', 3);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The engine's debug lines would only interleave with the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QString parent;
    int runs = 3;
    int smallFiles = 20000;
    int smallSize = 16 * 1024;
    qint64 largeSize = qint64(1) << 30;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        // Text that is not a number converts to 0 and is raised to the minimum. Sizes are cut to a
        // multiple of 8 for fillRandom(): 1001 becomes 1000, and 3 becomes 8.
        const QString &option = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (option == QLatin1String("--dir"))
            parent = value;
        else if (option == QLatin1String("--runs"))
            runs = std::max(1, value.toInt());
        else if (option == QLatin1String("--small-files"))
            smallFiles = std::max(1, value.toInt());
        else if (option == QLatin1String("--small-size"))
            smallSize = std::max(8, value.toInt()) / 8 * 8;
        else if (option == QLatin1String("--large-size"))
            largeSize = std::max<qint64>(8, value.toLongLong()) / 8 * 8;
    }

    // Checked before the trees are made, because writing them takes far longer than finding out
    // that a tool is absent.
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    const QString sha256sum = QStandardPaths::findExecutable(QStringLiteral("sha256sum"));
    if (openssl.isEmpty() || sha256sum.isEmpty()) {
        fprintf(stderr, "openssl and sha256sum must be installed\n");
        return 1;
    }

    QTemporaryDir work(parent.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_planning-XXXXXX")
                                        : parent + QStringLiteral("/bench_planning-XXXXXX"));
    if (!work.isValid()) {
        fprintf(stderr, "cannot create the work folder\n");
        return 1;
    }

    out() << "Preparing trees in " << work.path() << " ..." << Qt::endl;
    Tree small;
    small.name = QStringLiteral("%1 files of %2 KiB").arg(smallFiles).arg(smallSize / 1024.0);
    Tree large;
    large.name = QStringLiteral("1 file of %1 MiB").arg(largeSize / (1024.0 * 1024.0));
    if (!makeSmallTree(work.path() + QStringLiteral("/small"), smallFiles, smallSize, &small)
        || !makeLargeTree(work.path() + QStringLiteral("/large"), largeSize, &large)) {
        fprintf(stderr, "cannot write the trees\n");
        return 1;
    }

    out() << "Hash threads: min(8, " << QThread::idealThreadCount() << "); runs per measurement: " << runs
          << " (best shown); page cache warm." << Qt::endl << Qt::endl;

    bool allOk = true;
    bool goalsMet = true;
    // Each tree has its own ok flag, so a failure in one still lets the other be measured and
    // printed.
    for (const Tree *tree : {&small, &large}) {
        warmPageCache(*tree);
        bool ok = true;
        const double planning = bestOf(runs, [&] { return runPlanning(*tree); }, &ok);
        const double opensslTime = bestOf(runs, [&] { return runTool(openssl, {QStringLiteral("dgst"), QStringLiteral("-sha256")}, *tree); }, &ok);
        const double sha256sumTime = bestOf(runs, [&] { return runTool(sha256sum, {}, *tree); }, &ok);
        // Run once because it enters no goal, yet a failure here still drops the whole tree from
        // the report.
        const double qtTime = bestOf(1, [&] { return runQtHash(*tree); }, &ok);
        if (!ok) {
            allOk = false;
            continue;
        }
        const double megabytes = double(tree->totalBytes) / (1024.0 * 1024.0);
        out() << tree->name << " (" << QString::number(megabytes, 'f', 0) << " MiB)" << Qt::endl;
        out() << "  planSync                   " << seconds(planning) << "  "
              << QString::number(megabytes / planning, 'f', 0) << " MiB/s" << Qt::endl;
        out() << "  openssl dgst -sha256       " << seconds(opensslTime) << "  planSync/openssl   = "
              << ratio(planning, opensslTime) << Qt::endl;
        out() << "  sha256sum (serial)         " << seconds(sha256sumTime) << "  planSync/sha256sum = "
              << ratio(planning, sha256sumTime) << Qt::endl;
        out() << "  QCryptographicHash (serial)" << seconds(qtTime) << "  (for reference, one run)" << Qt::endl;
        if (tree == &large) {
            // SHA-256 of a single stream is sequential, so extra threads cannot shorten it; the
            // goal only allows 5 % over openssl. If openssl takes 2.000 s, planning may take 2.100
            // s.
            const bool met = planning <= 1.05 * opensslTime;
            goalsMet = goalsMet && met;
            out() << "  goal: planSync <= 1.05 x openssl: " << (met ? "met" : "NOT met") << Qt::endl;
        } else {
            // Many independent files can be hashed side by side, so here planning has to take at
            // most half the serial time: 0.600 s against 1.200 s.
            const bool met = planning <= 0.5 * sha256sumTime;
            goalsMet = goalsMet && met;
            out() << "  goal: planSync <= 0.5 x serial sha256sum: " << (met ? "met" : "NOT met") << Qt::endl;
        }
        out() << Qt::endl;
    }
    // A failed measurement takes precedence over the goals: 1 means that figures are absent, 2
    // that all were taken but a goal was missed.
    if (!allOk)
        return 1;
    return goalsMet ? 0 : 2;
}
