// loom-sync: the update engine without a window. Runs one manifest sync of an
// installation folder and reports it line by line, for scripts, tests and
// benchmarks.

#include "app/enginemessages.h"
#include "app/productprofile.h"
#include "app/statussentences.h"
#include "net/documentsignature.h"
#include "net/networkfetch.h"
#include "platform/processend.h"
#include "platform/terminationsignals.h"
#include "platform/userhome.h"
#include "sync/incrementalupdaterunner.h"
#include "sync/installedstate.h"
#include "update/hostapplyhost.h"
#include "update/manifestsource.h"
#include "update/manifestupdatebackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <type_traits>

namespace {

// Rounds of download issues answered with "retry" before giving up.
constexpr int kMaxRetryRounds = 5;

// Set once, after the command line has been parsed and before runSync starts any work; messages
// logged earlier are dropped.
bool g_verbose = false;

// Qt's message handler for the whole process. It ignores the message type, so without --verbose
// warnings are dropped along with debug output; failures reach the user through LinePrinter
// instead.
void messageHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (!g_verbose)
        return;
    // One write per line, so lines of different threads never run together.
    std::fputs((message + QLatin1Char('\n')).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Sorts output by importance: report() goes silent under --quiet, while result() and error()
// always print, so a script still gets the outcome. Results go to standard output and errors to
// standard error.
class LinePrinter
{
public:
    // The clock starts here, so timestamps count from the construction of the printer, after the
    // command line has been checked, not from the start of the process.
    LinePrinter(bool quiet, bool timestamps) : m_quiet(quiet), m_timestamps(timestamps) { m_clock.start(); }

    // Progress and status; suppressed by --quiet.
    void report(const QString &line) const
    {
        if (!m_quiet)
            print(stdout, line);
    }
    void result(const QString &line) const { print(stdout, line); }
    void error(const QString &line) const { print(stderr, line); }

private:
    void print(FILE *stream, const QString &line) const
    {
        // The prefix is joined on rather than formatted around the line, so a percent sign in the
        // text stays as it is. The number is padded to seven places: 42 ms gives "[     42 ms] ".
        QString text = line;
        if (m_timestamps)
            text = QStringLiteral("[%1 ms] ").arg(m_clock.elapsed(), 7) + text;
        std::fputs(text.toUtf8().constData(), stream);
        std::fputc('\n', stream);
        // Flushed line by line, because a piped stream is otherwise buffered in blocks and a
        // reading script would see progress late.
        std::fflush(stream);
    }

    bool m_quiet;
    bool m_timestamps;
    QElapsedTimer m_clock;
};

// Runs one sync and returns the exit code. After the options are checked, the work takes one of
// two paths: the product's own entry goes through ManifestUpdateBackend, while any other name has
// its manifest address resolved on a thread here and then goes to IncrementalUpdateRunner. Both
// paths end when a handler calls QCoreApplication::exit, which makes exec() return the code.
int runSync(int argc, char *argv[])
{
    ensureHomeEnvironment();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("loom-sync"));
    qInstallMessageHandler(messageHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Brings an installation folder up to the state of an update manifest, as the update mode does,\n"
        "without a window: fetch, verify every installed file, download what differs, install with\n"
        "rollback and record the installed state in the registry store, stopping the product's programs\n"
        "and services around the install and bringing them back afterwards or after a failure.\n"
        "When --app names this build's product (%1), the product is then registered: URL protocol,\n"
        "package file types, uninstall entry, desktop and applications-menu entries.\n"
        "Prints every status sentence and progress change on a line of its own; the last line on\n"
        "success is \"updated=<0|1> version=<v>\". Exit codes: 0 success, 1 failure (the failure text\n"
        "on standard error), 2 usage error.\n"
        "The engine's log goes to standard error only with --verbose; no run-log file is written.")
                                         .arg(ProductProfile::productDisplayName()));
    parser.addHelpOption();
    const QCommandLineOption manifest(QStringLiteral("manifest"),
                                      QStringLiteral("Address of the update manifest or of a version-check document."),
                                      QStringLiteral("url"));
    const QCommandLineOption install(QStringLiteral("install"), QStringLiteral("Installation folder."),
                                     QStringLiteral("dir"));
    const QCommandLineOption app(QStringLiteral("app"),
                                 QStringLiteral("Application entry of the manifest and registry key (default: none)."),
                                 QStringLiteral("name"));
    const QCommandLineOption currentVersion(
        QStringLiteral("current-version"),
        QStringLiteral("Version believed installed (default: the recorded one, else 0). Only logged."),
        QStringLiteral("v"));
    const QCommandLineOption onIssue(
        QStringLiteral("on-download-issue"),
        QStringLiteral("Answer to a download issue: exit (default) or retry (at most %1 rounds). Giving up\n"
                       "reports the failure that raised the issue.").arg(kMaxRetryRounds),
        QStringLiteral("exit|retry"), QStringLiteral("exit"));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Print only the result line."));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Write the engine's log to standard error."));
    const QCommandLineOption timestamps(QStringLiteral("timestamps"),
                                        QStringLiteral("Prefix every line with the milliseconds since the start."));
    const QCommandLineOption durability(
        QStringLiteral("durability"),
        QStringLiteral("How the installed files reach the disk before the installed state is committed:\n"
                       "each-file (the files and folders the sync changed), file-system (one flush of\n"
                       "the whole file system) or auto (default: each-file up to 2000 installed files,\n"
                       "else file-system). For comparing them; all are safe."),
        QStringLiteral("auto|each-file|file-system"), QStringLiteral("auto"));
    const QCommandLineOption trustedKey(
        QStringLiteral("trusted-key"),
        QStringLiteral("Require every document to be signed by this Ed25519 key (base64 of the raw 32 bytes),\n"
                       "in addition to the keys the build trusts. Repeatable."),
        QStringLiteral("KEY"));
    const QCommandLineOption caFile(
        QStringLiteral("ca-file"),
        QStringLiteral("Also trust the certificate authorities in this PEM file for HTTPS (the system's stay\n"
                       "trusted; certificates are always verified). Repeatable."),
        QStringLiteral("FILE"));
    parser.addOptions(
        {manifest, install, app, currentVersion, onIssue, trustedKey, caFile, quiet, verbose, timestamps, durability});

    // parse() is used instead of process(), which would end the program itself with code 1 on a
    // bad option; here a usage error has to return 2. The price is that --help must be handled by
    // hand.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "loom-sync: %s\n", parser.errorText().toUtf8().constData());
        return 2;
    }
    // Checked before the required options, so that --help works alone, without --manifest and
    // --install.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return 0;
    }
    const QString answer = parser.value(onIssue);
    // Options holding only spaces count as missing, and a stray word without an option name is
    // refused too, so a forgotten "--" gives code 2 instead of being ignored.
    if (!parser.isSet(manifest) || !parser.isSet(install) || parser.value(manifest).trimmed().isEmpty()
        || parser.value(install).trimmed().isEmpty() || !parser.positionalArguments().isEmpty()
        || (answer != QLatin1String("exit") && answer != QLatin1String("retry"))
        || (parser.value(durability) != QLatin1String("auto") && parser.value(durability) != QLatin1String("each-file")
            && parser.value(durability) != QLatin1String("file-system"))) {
        std::fputs("usage: loom-sync --manifest URL --install DIR [--app NAME] [--current-version V]\n"
                   "                 [--on-download-issue exit|retry] [--trusted-key KEY]... [--ca-file FILE]...\n"
                   "                 [--quiet] [--verbose] [--timestamps] [--durability auto|each-file|file-system]\n",
                   stderr);
        return 2;
    }
    // Keys and certificate files are registered before any request is built, so a bad one ends the
    // run with 2 before the installation folder is touched.
    for (const QString &key : parser.values(trustedKey)) {
        QString keyError;
        if (!addTrustedDocumentKey(key, &keyError)) {
            std::fprintf(stderr, "loom-sync: %s\n", keyError.toUtf8().constData());
            return 2;
        }
    }
    g_verbose = parser.isSet(verbose);
    for (const QString &path : parser.values(caFile)) {
        QString caError;
        if (!addTrustedCertificateFile(path, &caError)) {
            std::fprintf(stderr, "loom-sync: %s\n", caError.toUtf8().constData());
            return 2;
        }
    }

    IncrementalUpdateRequest request;
    request.appName = parser.value(app);
    request.manifestUrl = parser.value(manifest);
    request.installDirectory = parser.value(install);
    request.currentVersion = parser.value(currentVersion).trimmed();
    RegistryStateSnapshot recorded;
    // An unreadable store is left to the sync, which reports it and changes nothing.
    if (request.currentVersion.isEmpty() && readRegistryState(request.appName.trimmed(), &recorded, nullptr))
        request.currentVersion = recorded.installedVersion.trimmed();
    // Reached with an empty version both when the store could not be read and when it holds no
    // version.
    if (request.currentVersion.isEmpty())
        request.currentVersion = QStringLiteral("0");

    const LinePrinter printer(parser.isSet(quiet), parser.isSet(timestamps));
    const bool retry = answer == QLatin1String("retry");
    int issueRounds = 0;
    // Starts outside the range of percentages, so that a first report of 0 counts as a change and
    // is printed.
    int lastProgress = -1;
    QString autoExitReason; // the failure behind a prompt that loom-sync answered with exit

    // Both the backend and the bare runner report through the same signals.
    const auto connectReports = [&](auto *source) {
        using Source = std::remove_pointer_t<decltype(source)>;
        QObject::connect(source, &Source::statusChanged, &application,
                         [&printer](const QString &text) { printer.report(text); });
        QObject::connect(source, &Source::progressChanged, &application, [&printer, &lastProgress](int percent) {
            if (percent == lastProgress)
                return;
            lastProgress = percent;
            printer.report(QStringLiteral("progress %1").arg(percent));
        });
        QObject::connect(source, &Source::downloadIssue, &application, [&, source](bool storageFailure) {
            // Counted over the whole run and never reset after a successful retry. With "retry",
            // issues 1 to 5 are retried and the sixth gives up; with "exit", the first one gives
            // up.
            ++issueRounds;
            const QString kind = storageFailure ? QStringLiteral("storage") : QStringLiteral("network");
            if (retry && issueRounds <= kMaxRetryRounds) {
                printer.report(QStringLiteral("download issue (%1): retry %2 of %3")
                                   .arg(kind).arg(issueRounds).arg(kMaxRetryRounds));
                source->resolveDownloadIssue(true);
            } else {
                printer.report(QStringLiteral("download issue (%1): giving up").arg(kind));
                // The cancel that follows is our own answer, not the cause.
                autoExitReason = source->downloadIssueReason();
                source->resolveDownloadIssue(false);
            }
        });
        QObject::connect(source, &Source::finished, &application, [&printer](const QString &version, bool updated) {
            printer.result(QStringLiteral("updated=%1 version=%2").arg(updated ? 1 : 0).arg(version));
            QCoreApplication::exit(0);
        });
        QObject::connect(source, &Source::failedWithKind, &application, [&](ErrorKind kind, const QString &message) {
            // Both conditions are needed. A cancel caused by a signal leaves autoExitReason empty
            // and keeps its own message, and a failure of another kind after giving up is reported
            // as itself.
            const bool ownExit = !autoExitReason.isEmpty() && kind == ErrorKind::Cancelled;
            printer.error(ownExit ? autoExitReason : message);
            // Only leaves the event loop; runSync still goes on to wait for its worker before it
            // returns this code.
            QCoreApplication::exit(1);
        });
    };

    ManifestUpdateParameters parameters;
    parameters.appName = request.appName.trimmed();
    parameters.manifestSourceUrl = request.manifestUrl.trimmed();
    parameters.installDirectory = request.installDirectory;
    parameters.currentVersion = request.currentVersion;
    parameters.allowSelfUpdate = false;

    // A termination request cancels as the windows do: the engine cleans up or
    // rolls back, and the failure that follows ends the run with 1.
    TerminationSignals termination;
    bool terminated = false;
    // Passes a termination request on as a cancel, once: later signals are ignored while the
    // engine winds down. The event loop is not left here, because the failure reported after the
    // cancel does that. The flag is also read when the resolver thread finishes, where the runner
    // has not been started yet.
    const auto cancelOnTermination = [&](auto *source) {
        QObject::connect(&termination, &TerminationSignals::terminationRequested, &application,
                         [&printer, &terminated, source](int signalNumber) {
                             if (terminated)
                                 return;
                             terminated = true;
                             printer.report(QStringLiteral("terminated (signal %1): cancelling").arg(signalNumber));
                             source->cancel();
                         });
    };

    // With "auto" neither branch applies, and the default held by the timings type stays in force.
    IncrementalUpdateTimings runnerTimings;
    if (parser.value(durability) == QLatin1String("file-system"))
        runnerTimings.apply.durability = InstalledDurability::WholeFileSystem;
    else if (parser.value(durability) == QLatin1String("each-file"))
        runnerTimings.apply.durability = InstalledDurability::EachFile;

    if (ProductProfile::isProductAppName(parameters.appName)) {
        ManifestUpdateBackend backend;
        ManifestUpdateBackendTimings backendTimings;
        backendTimings.runner = runnerTimings;
        backend.setTimings(backendTimings);
        connectReports(&backend);
        cancelOnTermination(&backend);
        // Queued rather than called directly, so that it runs inside exec(). A failure reported at
        // once would otherwise call exit() before the loop exists, which has no effect, and the
        // program would hang. The parameters are copied; the backend lives in this block until
        // after exec().
        QTimer::singleShot(0, &backend, [&backend, parameters]() { backend.start(parameters); });
        const int code = application.exec();
        // Gives work still running up to five seconds to end before the backend is destroyed at
        // the end of this block.
        backend.waitForFinished(5000);
        return code;
    }

    // Another application's entry: the backend serves only this build's
    // product, so resolve the source with the backend's own rules here.
    IncrementalUpdateRunner runner;
    runner.setTimings(runnerTimings);
    // The product's entry spelled another way is still the product; any other
    // application's folder is synced but not registered as this product.
    const bool ownProduct = ProductProfile::normalizeProductKey(parameters.appName)
        == ProductProfile::normalizeProductKey(ProductProfile::productAppName());
    runner.setApplyHostFactory(ownProduct ? createHostApplyHost : createUnregisteredHostApplyHost);
    connectReports(&runner);
    cancelOnTermination(&runner);
    QString resolvedUrl;
    QString resolveError;
    // Resolving runs on its own thread so that the main loop can still react to a termination
    // signal. The two strings are written here and read only after the thread has finished, so
    // they need no lock. An empty address is the mark of failure, hence the clear().
    QThread *resolver = QThread::create([parameters, &resolvedUrl, &resolveError]() {
        if (!resolveManifestUrl(parameters, nullptr, &resolvedUrl, &resolveError))
            resolvedUrl.clear();
        releaseThreadCryptoState();
    });
    resolver->setObjectName(QStringLiteral("ManifestResolverThread"));
    QObject::connect(resolver, &QThread::finished, &application, [&]() {
        // A termination during resolving is checked here as well, so a successfully resolved
        // address does not start the sync after all. It also takes precedence over the resolver's
        // error text.
        if (resolvedUrl.isEmpty() || terminated) {
            printer.error(terminated ? EngineMessages::updateCancelled() : resolveError);
            QCoreApplication::exit(1);
            return;
        }
        // The runner gets the request as given, with only the address replaced by the resolved
        // one.
        IncrementalUpdateRequest resolved = request;
        resolved.manifestUrl = resolvedUrl;
        runner.start(resolved);
    });
    // Reported as the backend reports its own resolution.
    QTimer::singleShot(0, &application, [&printer, &lastProgress, resolver]() {
        // Recorded as already printed, so that a 0 reported later by the runner does not repeat
        // the line.
        lastProgress = 0;
        printer.report(QStringLiteral("progress 0"));
        printer.report(StatusSentences::sentence(StatusSentences::Step::FetchingInstallManifest));
        // Started last, once its finished handler and the signal handling are connected.
        resolver->start();
    });
    const int code = application.exec();
    // The finished handler can run just before the thread has really ended, and deleting a QThread
    // that is still running aborts the program, so wait first.
    resolver->wait();
    delete resolver;
    runner.wait(5000);
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    // runSync has returned by now, so its locals, the application object among them, are destroyed
    // before finishProcess receives the code.
    return finishProcess(runSync(argc, argv));
}
