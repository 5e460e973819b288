/*
 * Starts the program in one of its modes, chosen from the command line: archive expansion child,
 * help, unattended install, wizard or update window. The raw arguments are checked first, because
 * the child and the help text need no application object and the unattended install uses one
 * without a GUI. The modes that install or update set up the run log and the expansion command
 * before their work begins, then stay in the event loop until it returns the exit code.
 * Termination signals are turned into a cancel, and the log is kept when a run goes wrong.
 */
#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "app/runlog.h"
#include "device/resourcearchivejob.h"
#include "device/usbdevicemonitor.h"
#include "net/downloadmanager.h"
#include "platform/processend.h"
#include "platform/terminationsignals.h"
#include "platform/userhome.h"
#include "tools/loom-resource-stage/archivestage.h"
#include "ui/update/externalupdatewindow.h"
#include "ui/update/simplicityupdatewindow.h"
#include "ui/wizard/welcomepage.h"
#include "update/manifestupdatebackend.h"
#include "update/updatearguments.h"
#include "wizard/devicecatalog.h"
#include "wizard/resourcedetection.h"
#include "wizard/unattendedinstall.h"
#include "wizard/usbsysfsroot.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// The argument that starts this program as the resource archive job's
// expansion child; never given by a user.
const char kResourceStageMode[] = "--internal-resource-stage";

// Shutdown, log-out or a kill stop the update the way a cancel does: the
// engine removes its staging files or rolls back what it had installed, so the
// installation is never left half-updated. The process then ends with 1.
void stopUpdateOnTermination(TerminationSignals &termination, QWidget &window, RunLog &runLog)
{
    // Shared by all calls of the handler below, so the first signal starts the cancel and later
    // ones are merely logged; otherwise each would add another poll timer.
    auto stopping = std::make_shared<bool>(false);
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &window,
                     [&window, &runLog, stopping](int signalNumber) {
                         if (*stopping) {
                             qWarning().noquote()
                                 << QStringLiteral("[启动] 再次收到终止信号 %1，仍在停止更新。").arg(signalNumber);
                             return;
                         }
                         *stopping = true;
                         runLog.keepLog();
                         qWarning().noquote()
                             << QStringLiteral("[启动] 收到终止信号 %1，正在取消更新并清理。").arg(signalNumber);
                         // The backend is looked up when the signal arrives, not when the handler
                         // is connected. With no backend among the window's children, the first
                         // timer tick ends the process.
                         ManifestUpdateBackend *backend = window.findChild<ManifestUpdateBackend *>();
                         if (backend)
                             backend->cancel();
                         // The handler returns to the event loop instead of blocking, so the
                         // cancelled update can go on with its clean-up. As a child of the window,
                         // the timer goes away with it.
                         auto *poll = new QTimer(&window);
                         poll->setInterval(50);
                         QObject::connect(poll, &QTimer::timeout, [backend]() {
                             // Both conditions must hold before the exit: no update is running and
                             // the zero-time wait reports the backend finished. Leaving sooner
                             // would cut off the removal of staging files or the rollback.
                             if (backend && (backend->isRunning() || !backend->waitForFinished(0)))
                                 return;
                             qWarning().noquote() << QStringLiteral("[启动] 更新已停止，进程退出。");
                             QCoreApplication::exit(1);
                         });
                         poll->start();
                     });
}

void printLine(FILE *stream, const QString &text)
{
    // The output is UTF-8 whatever the locale, and the flush lets a script reading through a pipe
    // see each line at once instead of when the buffer fills.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Keep this text ASCII: the help mode writes its bytes as they are, while the unattended install
// decodes them as Latin-1.
const char kUsage[] =
    "Usage:\n"
    "  TandrelLoomDownloader\n"
    "      the install wizard\n"
    "  TandrelLoomDownloader <appName> <installBasePath> [languageCode] [--Simplicity]\n"
    "      update mode, as the installed product starts it\n"
    "  TandrelLoomDownloader --install --dir PATH [--devices ID[,ID...] | --detect] [--language CODE]\n"
    "      unattended install: the core software into PATH (the product's folder is\n"
    "      appended unless PATH ends in it) and one resource pack per device, given\n"
    "      by catalog id or the connected ones; exit 0 installed, 1 failed, 2 rejected\n"
    "  TandrelLoomDownloader --help\n";

// Call this before anything reads settings or standard folders, since Qt builds those locations
// from the organisation and application names.
void applyIdentity()
{
    QCoreApplication::setOrganizationName(ProductProfile::organisationName());
    QCoreApplication::setApplicationName(ProductProfile::downloaderApplicationName());
#ifdef LOOM_EXECUTABLE_VERSION
    // The version this executable was built as, the one its version note carries.
    QCoreApplication::setApplicationVersion(QStringLiteral(LOOM_EXECUTABLE_VERSION));
#else
    QCoreApplication::setApplicationVersion(ProductProfile::downloaderVersion());
#endif
}

// The unattended install: the wizard's flow without a window, for
// administrators and scripts.
int runUnattendedInstall(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    applyIdentity();
    // Only the program's path is dropped; "--install" itself is still in the list the parser gets.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    UnattendedInstallOptions options;
    QString errorText;
    // Both rejections, here and for unknown devices below, come before the run log is opened, so
    // they leave their message on stderr and exit with 2.
    if (!parseUnattendedInstallArguments(arguments, &options, &errorText)) {
        printLine(stderr, errorText);
        printLine(stderr, QString::fromLatin1(kUsage));
        return 2;
    }
    const QList<DeviceCatalogEntry> catalog = loadDeviceCatalog();
    QList<DeviceCatalogEntry> selection;
    if (!selectCatalogDevices(catalog, options.deviceIds, &selection, &errorText)) {
        printLine(stderr, errorText);
        return 2;
    }

    // A log that cannot be opened is reported but does not stop the install.
    RunLog runLog;
    if (!runLog.isActive())
        qWarning().noquote() << runLog.errorString();
    qDebug().noquote() << QStringLiteral("[Unattended install] arguments: ") + arguments.join(QLatin1Char(' '));
    LanguageUtilities::instance()->loadTranslations();
    // This has to follow loadTranslations(), which fills the list that setCurrentLanguage()
    // checks. A code outside that list leaves the default language in place.
    if (!options.languageCode.isEmpty())
        LanguageUtilities::instance()->setCurrentLanguage(options.languageCode);
    // Archive jobs start this same executable with the internal argument, which runDownloader()
    // recognises before anything else. The command is set before the manager below is given its
    // job factory.
    ResourceArchiveJob::setExpansionCommand(QCoreApplication::applicationFilePath(),
                                            {QString::fromLatin1(kResourceStageMode)});

    UsbDeviceMonitor monitor(wizardUsbSysfsRoot(), nullptr);
    // A monitor that does not start is no reason to fail, as the devices may have been named by
    // id.
    if (!monitor.start())
        qWarning().noquote() << "[Unattended install] USB device monitor unavailable.";
    // Holds the monitor by reference, so it must not outlive this function; both uses below finish
    // before the install starts.
    const auto present = [&monitor](uint vid, uint pid) { return monitor.hasSeenDevice(vid, pid); };
    // Detection replaces the selection made from the ids rather than adding to it.
    if (options.detect)
        selection = connectedCatalogDevices(catalog, present);
    const QList<DeviceCatalogEntry> devices = resolveResourceDevices(catalog, selection, present);
    printLine(stdout, QStringLiteral("devices %1").arg(deviceIds(devices).join(QLatin1Char(','))));

    // Declared before the install that holds its address, so the install is destroyed first.
    DownloadManager manager;
    useResourceArchiveJobs(&manager);
    UnattendedInstall install(&manager, InstallContentSources::fromProductProfile());
    QObject::connect(&install, &UnattendedInstall::line, [](const QString &text) { printLine(stdout, text); });
    QObject::connect(&install, &UnattendedInstall::reason, [](const QString &text) { printLine(stderr, text); });
    // Queued, so the event loop is left after the emitting code has returned, not from the middle
    // of it. The signal's integer becomes the process's exit code.
    QObject::connect(&install, &UnattendedInstall::finished, &application, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    TerminationSignals termination;
    // This asks for the cancel without leaving the loop, so the exit code still comes with
    // finished().
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &install, [&install](int) {
        install.cancel();
    });
    // Started from the event loop, because an exit requested before exec() would have no effect.
    // The devices and options are captured by value.
    QTimer::singleShot(0, &install, [&install, devices, options]() { install.start(devices, options.installDirectory); });
    const int code = application.exec();
    // Gives the backend up to five seconds to stop before the local objects it may still be using
    // are destroyed.
    install.flow()->backend()->waitForFinished(5000);
    // Runs for every non-zero code.
    if (code != 0)
        runLog.keepLog();
    return code;
}

int runDownloader(int argc, char *argv[])
{
    // The expansion child of a resource archive is this very program, so a
    // lone copy of the downloader installs resource packs. It needs no window,
    // no run log and no application object.
    if (argc == 2 && qstrcmp(argv[1], kResourceStageMode) == 0)
        return runResourceStageChild();
    // Help is recognised only as the sole argument; with more arguments the text goes on to the
    // checks below.
    if (argc == 2 && (qstrcmp(argv[1], "--help") == 0 || qstrcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // "--install" counts only in first place. It branches off before any QApplication exists, so
    // this mode needs no display.
    if (argc >= 2 && qstrcmp(argv[1], "--install") == 0) {
        ensureHomeEnvironment();
        return runUnattendedInstall(argc, argv);
    }

    // Before the application object: Qt derives its standard folders from HOME.
    ensureHomeEnvironment();
    // These scaling settings must precede the QApplication, which reads them while it is
    // constructed. PassThrough keeps a fractional scale: 150 % stays 1.5 instead of being rounded
    // to a whole factor.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");

    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(ProductProfile::brandingIcon()));
    QApplication::setOrganizationName(ProductProfile::organisationName());
    QApplication::setApplicationName(ProductProfile::downloaderApplicationName());
#ifdef LOOM_EXECUTABLE_VERSION
    // The version this executable was built as, the one its version note carries.
    QApplication::setApplicationVersion(QStringLiteral(LOOM_EXECUTABLE_VERSION));
#else
    QApplication::setApplicationVersion(ProductProfile::downloaderVersion());
#endif

    ResourceArchiveJob::setExpansionCommand(QCoreApplication::applicationFilePath(),
                                            {QString::fromLatin1(kResourceStageMode)});

    // Lives in this frame ahead of the windows, so the handlers that hold it by reference can use
    // it for as long as a window exists.
    RunLog runLog;
    if (!runLog.isActive())
        qWarning().noquote() << runLog.errorString();

    qDebug() << "Application version:" << QApplication::applicationVersion();
    qDebug() << "[启动] 进程 ID：" << QApplication::applicationPid();

    const QStringList arguments = QApplication::arguments();
    qDebug().noquote() << QStringLiteral("[启动参数] 业务参数数量：%1").arg(qMax(0, arguments.size() - 1));
    for (int i = 0; i < arguments.size(); ++i)
        qDebug().noquote() << QStringLiteral("[启动参数] argv[%1]：%2").arg(i).arg(arguments.at(i));

    // The list includes the program's own path, so fewer than two entries means there are no
    // arguments and the wizard opens.
    if (arguments.size() < 2) {
        WelcomePage welcome;
        welcome.show();
        return application.exec();
    }

    ManifestUpdateParameters parameters;
    QString errorText;
    // Refused arguments open no window; the reason goes to the message log and the exit code is 2,
    // as for a rejected unattended install.
    if (!parseUpdateArguments(arguments, ProductProfile::productAppName(),
                              ProductProfile::defaultManifestSource(), QStringLiteral("0.0.0"),
                              &parameters, &errorText)) {
        qCritical().noquote() << errorText;
        return 2;
    }

    LanguageUtilities::instance()->loadTranslations();
    // A code that is not in the loaded list is ignored here, which is why the entry below logs
    // both the requested and the current language.
    LanguageUtilities::instance()->setCurrentLanguage(parameters.languageCode);

    // What the update runs with, for support: the log keeps it when the run fails.
    qDebug().noquote() << QStringLiteral("[启动参数] 更新参数：appName=%1 installBasePath=%2 installDirectory=%3 "
                                         "languageCode=%4 currentLanguage=%5 currentVersion=%6 simplicity=%7 "
                                         "allowSelfUpdate=%8 manifestSource=%9")
                              .arg(parameters.appName, parameters.installBasePath, parameters.installDirectory,
                                   parameters.languageCode, LanguageUtilities::instance()->currentLanguage(),
                                   parameters.currentVersion,
                                   parameters.simplicity ? QStringLiteral("true") : QStringLiteral("false"),
                                   parameters.allowSelfUpdate ? QStringLiteral("true") : QStringLiteral("false"),
                                   parameters.manifestSourceUrl);
    qDebug().noquote() << QStringLiteral("[启动参数] 重启参数：") + parameters.arguments.join(QLatin1Char(' '));

    // Created before either window and destroyed after it, so the window's connection is gone by
    // the time this object is.
    TerminationSignals termination;
    if (parameters.simplicity) {
        SimplicityUpdateWindow window(parameters, nullptr, true);
        stopUpdateOnTermination(termination, window, runLog);
        // The failure text is not needed here; the signal just marks the log for keeping.
        QObject::connect(&window, &SimplicityUpdateWindow::updateFailed,
                         [&runLog](const QString &) { runLog.keepLog(); });
        window.show();
        return application.exec();
    }
    ExternalUpdateWindow window(parameters, nullptr, true);
    stopUpdateOnTermination(termination, window, runLog);
    window.show();
    return application.exec();
}

} // namespace

// By the time finishProcess() gets the exit code, runDownloader() has returned and its windows,
// application object and run log are destroyed.
int main(int argc, char *argv[])
{
    return finishProcess(runDownloader(argc, argv));
}
