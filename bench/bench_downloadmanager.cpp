// Resident memory of a resource-pack download: DownloadManager fetching a
// 100 MiB pack from nginx, with its MD5 check, against "curl -o" and against
// a download that keeps the body in memory (QNetworkReply::readAll), each in
// a process of its own. The manager also fetches a 10 MiB pack, so the fixed
// cost of the network stack shows apart from what grows with the pack.
//
//   bench_downloadmanager [--dir FOLDER] [--size MIB]
//
// The goal: memory stays flat, i.e. the peak for the large pack exceeds the
// peak for the small one by less than 5 % of the difference in size (the data
// goes to disk as it arrives). Exit code 2 when missed.

#include "net/downloadmanager.h"
#include "tests/support/nginxserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// kB figures of /proc/self/status (VmRSS now, VmHWM the peak so far).
qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // With the field "VmHWM:", a line "VmHWM:   5120 kB" loses the field name, is trimmed and
    // split at the space, and yields 5120. Callers include the colon so that a longer field name
    // with the same start cannot match.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    // -1 stands for a figure that could not be read, either because the file did not open or
    // because no line has the field.
    return -1;
}

void print(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // The child's stdout is a pipe and therefore block-buffered; flushing passes each line on as
    // soon as it is written.
    std::fflush(stdout);
}

// One measured download in this process; prints "baseline=<kB> peak=<kB> ms=<ms> ok=<0|1>".
int runChild(const QString &mode, const QString &url, const QString &md5, const QString &target)
{
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    // Taken before any network object exists, so peak minus baseline includes the network stack as
    // well as whatever is held of the body.
    const qint64 baseline = statusKb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    QEventLoop loop;
    if (mode == QLatin1String("manager")) {
        // Set before the manager is constructed, so that whatever it looks up through this
        // variable lands beside the target, inside the temporary work folder.
        qputenv("APPDATA", QFile::encodeName(QFileInfo(target).path()));
        DownloadManager manager;
        // Both signals end the loop, but only this one sets ok; a failure leaves it false and
        // prints its reason first.
        QObject::connect(&manager, &DownloadManager::downloadFinished, &loop, [&] {
            ok = true;
            loop.quit();
        });
        QObject::connect(&manager, &DownloadManager::downloadFailed, &loop, [&](const QString &, const QString &error) {
            print(QStringLiteral("failed: ") + error);
            loop.quit();
        });
        manager.download(url, md5, target);
        loop.exec();
    } else {
        QNetworkAccessManager network;
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
        // Nothing reads the reply until it has finished, so the whole body piles up in its buffer
        // before readAll() hands it over as one array. That is the cost this mode exists to show.
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray body = reply->readAll();
        // The same MD5 is demanded here as from the manager, so a truncated or wrong body does not
        // count as a successful run.
        ok = reply->error() == QNetworkReply::NoError
            && QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()) == md5;
        delete reply;
    }
    // VmHWM never falls, so reading it after the transfer still counts memory that has been freed
    // since. This has to remain the last line printed, because measureChild() parses only the last
    // one.
    print(QStringLiteral("baseline=%1 peak=%2 ms=%3 ok=%4")
              .arg(baseline)
              .arg(statusKb("VmHWM:"))
              .arg(timer.elapsed())
              .arg(ok ? 1 : 0));
    return ok ? 0 : 1;
}

// The defaults describe a failed run: a function that returns early leaves ok false, and row()
// then prints "failed" instead of figures.
struct Measurement
{
    bool ok = false;
    qint64 baselineKb = 0;
    qint64 peakKb = 0;
    qint64 ms = 0;
};

// Starts this same program again with --child. The peak belongs to a whole process and cannot be
// reset here, so two downloads in one process would hide each other's figures.
Measurement measureChild(const QString &mode, const QString &url, const QString &md5, const QString &target)
{
    QProcess child;
    // The child's stderr goes straight to the terminal, which keeps its stdout free for the line
    // parsed below.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), mode, url, md5, target});
    Measurement result;
    // Also false when the child could not start. After ten minutes the run counts as failed, and
    // destroying the QProcess kills a child that is still running.
    if (!child.waitForFinished(600000))
        return result;
    // A "failed: ..." line may come before the result line, hence the last one. Empty output still
    // splits into one empty string, so last() is valid and ok stays false.
    const QString line = QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(QLatin1Char('\n')).last();
    // "baseline=20480 peak=30720 ms=95 ok=1" is split at the spaces, then each part at its "=".
    // The order of the parts does not matter, and unknown ones are ignored.
    for (const QString &part : line.split(QLatin1Char(' '))) {
        const QString value = part.section(QLatin1Char('='), 1);
        if (part.startsWith(QLatin1String("baseline=")))
            result.baselineKb = value.toLongLong();
        else if (part.startsWith(QLatin1String("peak=")))
            result.peakKb = value.toLongLong();
        else if (part.startsWith(QLatin1String("ms=")))
            result.ms = value.toLongLong();
        else if (part.startsWith(QLatin1String("ok=")))
            result.ok = value == QLatin1String("1");
    }
    return result;
}

// curl's peak resident memory through GNU time.
Measurement measureCurl(const QString &url, const QString &target)
{
    Measurement result;
    // The program is needed, not the shell's built-in word of the same name, which has no %M.
    // Without it or curl the result stays not ok, and only the comparison is lost.
    const QString time = QStandardPaths::findExecutable(QStringLiteral("time"), {QStringLiteral("/usr/bin")});
    if (time.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        return result;
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    // %M makes time write the peak resident size in kB to stderr. curl's -s keeps that stream
    // quiet, and -f turns an HTTP error into a non-zero exit code, which time passes on.
    curl.start(time, {QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("curl"), QStringLiteral("-sf"),
                      QStringLiteral("-o"), target, url});
    if (!curl.waitForFinished(600000))
        return result;
    result.ms = timer.elapsed();
    result.ok = curl.exitCode() == 0;
    // time may put a message about a failed command before its figure, so only the last line is
    // converted.
    result.peakKb = QString::fromUtf8(curl.readAllStandardError()).trimmed().split(QLatin1Char('\n')).last().toLongLong();
    return result;
}

// Writes a pack of sizeMiB MiB; returns its MD5, or empty on failure.
QString writePack(const QString &path, qint64 sizeMiB)
{
    QFile pack(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!pack.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(1 << 20, '\0');
    for (qint64 i = 0; i < sizeMiB; ++i) {
        // Changes one byte in every 4096, which is cheap and still makes neighbouring blocks
        // differ: in block 3, offset 8192 gets 3 + 2 = 5. The values wrap after 256.
        for (int j = 0; j < block.size(); j += 4096)
            block[j] = char(i + j / 4096);
        if (pack.write(block) != block.size())
            return QString();
        // Hashed block by block while writing, so the pack is neither read back nor held in
        // memory.
        md5.addData(block);
    }
    return QString::fromLatin1(md5.result().toHex());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Has to come before the work folder and server are set up, since a child only downloads. Six
    // arguments are the program name, --child and the four values from measureChild().
    if (args.size() == 6 && args.at(1) == QLatin1String("--child"))
        return runChild(args.at(2), args.at(3), args.at(4), args.at(5));

    QString parent;
    qint64 sizeMiB = 100;
    // Options are read in pairs; the bound guarantees a value after each name, so a trailing
    // option without one is ignored, as are unknown names.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--dir"))
            parent = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--size"))
            sizeMiB = args.at(i + 1).toLongLong();
    }
    QTemporaryDir work(parent.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-download-XXXXXX")
                                        : parent + QStringLiteral("/bench-download-XXXXXX"));
    // toLongLong() yields 0 for text that is not a number, so such a --size is also stopped here.
    if (!work.isValid() || sizeMiB <= 0) {
        print(QStringLiteral("cannot create the work folder"));
        return 1;
    }
    const QString served = work.filePath(QStringLiteral("www"));
    QDir().mkpath(served);
    constexpr qint64 smallMiB = 10;
    const QString md5Hex = writePack(served + QStringLiteral("/pack.bin"), sizeMiB);
    const QString smallMd5Hex = writePack(served + QStringLiteral("/small.bin"), smallMiB);
    if (md5Hex.isEmpty() || smallMd5Hex.isEmpty()) {
        print(QStringLiteral("cannot write the packs"));
        return 1;
    }

    // Declared after the work folder, so it is destroyed before the folder it serves is removed.
    NginxServer nginx;
    QString error;
    if (!nginx.start(served, &error)) {
        print(QStringLiteral("nginx: ") + error);
        return 1;
    }
    const QString url = nginx.baseUrl() + QStringLiteral("/pack.bin");
    const QString out = work.filePath(QStringLiteral("out"));
    QDir().mkpath(out);

    // The downloads run strictly one after another, each to an output file of its own, so they do
    // not compete for the server or the processor.
    const Measurement small = measureChild(QStringLiteral("manager"), nginx.baseUrl() + QStringLiteral("/small.bin"),
                                           smallMd5Hex, out + QStringLiteral("/small.bin"));
    const Measurement manager = measureChild(QStringLiteral("manager"), url, md5Hex, out + QStringLiteral("/manager.bin"));
    const Measurement memory = measureChild(QStringLiteral("memory"), url, md5Hex, out + QStringLiteral("/memory.bin"));
    const Measurement curl = measureCurl(url, out + QStringLiteral("/curl.bin"));

    const qint64 packKb = sizeMiB * 1024;
    print(QStringLiteral("pack: %1 MiB from nginx on loopback").arg(sizeMiB));
    print(QStringLiteral("%1 %2 %3 %4").arg(QStringLiteral("download"), -26).arg(QStringLiteral("peak RSS"), 10)
              .arg(QStringLiteral("growth"), 10).arg(QStringLiteral("time"), 9));
    // Memory is converted from kB to MiB, so a peak of 30720 prints as 30.0 MiB. curl has no
    // baseline, so its growth column shows a dash. A width of -26 aligns the name to the left.
    const auto row = [](const QString &name, const Measurement &m, bool hasBaseline) {
        if (!m.ok)
            return QStringLiteral("%1 failed").arg(name, -26);
        return QStringLiteral("%1 %2 %3 %4")
            .arg(name, -26)
            .arg(QStringLiteral("%1 MiB").arg(m.peakKb / 1024.0, 0, 'f', 1), 10)
            .arg(hasBaseline ? QStringLiteral("%1 MiB").arg((m.peakKb - m.baselineKb) / 1024.0, 0, 'f', 1)
                             : QStringLiteral("-"),
                 10)
            .arg(QStringLiteral("%1 ms").arg(m.ms), 9);
    };
    print(row(QStringLiteral("DownloadManager, %1 MiB").arg(smallMiB), small, true));
    print(row(QStringLiteral("DownloadManager, %1 MiB").arg(sizeMiB), manager, true));
    print(row(QStringLiteral("in memory (readAll)"), memory, true));
    print(row(QStringLiteral("curl -o"), curl, false));

    // Only the two manager runs decide the outcome; a failed comparison merely loses its line.
    if (!manager.ok || !small.ok) {
        print(QStringLiteral("goal missed: a download failed"));
        return 2;
    }
    // Subtracting the small run cancels the fixed cost of the network stack. With 100 MiB, peaks
    // of 40 and 42 MiB give 2048 kB extra over 102400 - 10240 = 92160 kB of extra data, a share of
    // 0.022.
    const qint64 extraKb = manager.peakKb - small.peakKb;
    const qint64 extraPackKb = packKb - smallMiB * 1024;
    print(QStringLiteral("peak growth from %1 to %2 MiB: %3 MiB, %4 of the extra data (goal < 0.05)")
              .arg(smallMiB)
              .arg(sizeMiB)
              .arg(extraKb / 1024.0, 0, 'f', 1)
              .arg(double(extraKb) / double(extraPackKb), 0, 'f', 3));
    if (memory.ok && memory.peakKb > 0)
        print(QStringLiteral("peak RSS / in memory: %1").arg(double(manager.peakKb) / double(memory.peakKb), 0, 'f', 2));
    if (curl.ok && curl.peakKb > 0)
        print(QStringLiteral("peak RSS / curl: %1").arg(double(manager.peakKb) / double(curl.peakKb), 0, 'f', 2));
    // The 5 % limit in whole numbers: for 92160 kB of extra data, growth of 4608 kB or more misses
    // the goal.
    if (extraKb * 20 >= extraPackKb) {
        print(QStringLiteral("goal missed: resident memory grew with the pack"));
        return 2;
    }
    return 0;
}
