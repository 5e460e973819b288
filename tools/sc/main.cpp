// sc: the service command line over the file-backed service database.
// Commands and exit codes follow the Windows "sc" command: 0 on success,
// otherwise the Windows error code (1060 no such service, 1062 not started,
// 1072 marked for deletion, 1056 already running, 1073 already exists,
// 1639 a command line it does not understand). An exit status keeps only 8
// bits on Linux, so callers see the code modulo 256; the one line each run
// prints carries the whole code ("[SC] ... FAILED 1060: ...").

#include "platform/servicemanager.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

namespace {

// Exit code for a command line that does not parse; a Linux caller sees 1639 - 6 * 256 = 103.
const int kInvalidCommandLine = WindowsError::InvalidCommandLine;

const char kUsage[] =
    "Usage: sc COMMAND NAME [options]\n"
    "  query  NAME   state of the service\n"
    "  start  NAME   starts the service\n"
    "  stop   NAME   stops the service\n"
    "  delete NAME   deletes the service (a running one once it has stopped)\n"
    "  create NAME binPath= COMMANDLINE [DisplayName= TEXT] [obj= ACCOUNT]\n"
    "         [start= boot|system|auto|delayed-auto|demand|disabled]\n"
    "         [type= own|share] [error= ignore|normal|severe|critical]\n"
    "         [group= GROUP] [depend= NAME/NAME...]\n"
    "The database is services.json in $TANDREL_REGISTRY_DIR, else in the\n"
    "Norwick/registry folder of the user's data location.\n";

// One shared stream, built on first use. A newline character does not flush it, so the text is
// written when its buffer fills or when the static is destroyed after main returns. A path that
// ended the process without running static destructors would lose the output.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Hands code back so that main can print and leave in one return statement. 1060 is printed whole
// but becomes 1060 - 4 * 256 = 36 as a Linux exit status.
int failure(const char *operation, int code)
{
    out() << "[SC] " << operation << " FAILED " << code << ": " << serviceErrorText(code) << '\n';
    return code;
}

int usage()
{
    out() << "[SC] Invalid command line. " << kUsage;
    return kInvalidCommandLine;
}

void printState(const QString &name, const ServiceStatus &status)
{
    out() << "SERVICE_NAME: " << name << " TYPE: " << status.serviceType << " STATE: " << status.currentState
          << ' ' << serviceStateName(status.currentState) << '\n';
}

// Accepts the words in any case. On an unknown word it returns false with config already changed,
// so the caller must drop config then.
bool parseStart(const QString &text, ServiceConfig *config)
{
    const QString value = text.toLower();
    // Cleared first because options may repeat: after "start= delayed-auto start= demand" the flag
    // must not survive from the first one.
    config->delayedAutoStart = false;
    if (value == QLatin1String("boot"))
        config->startType = ServiceStartType::Boot;
    else if (value == QLatin1String("system"))
        config->startType = ServiceStartType::System;
    else if (value == QLatin1String("auto"))
        config->startType = ServiceStartType::Auto;
    else if (value == QLatin1String("delayed-auto")) {
        config->startType = ServiceStartType::Auto;
        config->delayedAutoStart = true;
    } else if (value == QLatin1String("demand"))
        config->startType = ServiceStartType::Demand;
    else if (value == QLatin1String("disabled"))
        config->startType = ServiceStartType::Disabled;
    else
        return false;
    return true;
}

// Reads the arguments after the name into config, the last of a repeated key winning. It returns
// true only if every option was understood and binPath ended up non-blank; after false, config may
// be half filled.
bool parseCreateOptions(const QStringList &options, ServiceConfig *config)
{
    bool hasBinary = false;
    for (int i = 0; i < options.size(); ++i) {
        // "binPath= value" is the documented form; "binPath=value" is taken too.
        QString key = options.at(i);
        QString value;
        // The first '=' divides key and value, so later ones stay in the value: "binPath=/opt/a
        // --x=1" gives "/opt/a --x=1".
        const int equals = key.indexOf(QLatin1Char('='));
        if (equals < 0)
            return false;
        // A trailing '=' takes the next argument as the value whatever it looks like:
        // "DisplayName=" followed by "start=" sets the name to "start=".
        if (equals == key.size() - 1) {
            if (i + 1 >= options.size())
                return false;
            value = options.at(++i);
        } else {
            value = key.mid(equals + 1);
        }
        key = key.left(equals).toLower();
        if (key == QLatin1String("binpath")) {
            config->binaryPathName = value;
            // Assigned each time, so a blank binPath after a good one makes the whole line
            // invalid. The stored value keeps its outer spaces.
            hasBinary = !value.trimmed().isEmpty();
        } else if (key == QLatin1String("displayname")) {
            config->displayName = value;
        } else if (key == QLatin1String("obj")) {
            config->account = value;
        } else if (key == QLatin1String("start")) {
            if (!parseStart(value, config))
                return false;
        } else if (key == QLatin1String("type")) {
            if (value.compare(QLatin1String("own"), Qt::CaseInsensitive) == 0)
                config->serviceType = ServiceType::Win32OwnProcess;
            else if (value.compare(QLatin1String("share"), Qt::CaseInsensitive) == 0)
                config->serviceType = ServiceType::Win32ShareProcess;
            else
                return false;
        } else if (key == QLatin1String("error")) {
            // The order is the encoding: the index becomes errorControl, so "severe" is stored as
            // 2. Adding or moving a word changes the stored values.
            const QStringList levels = {QStringLiteral("ignore"), QStringLiteral("normal"),
                                        QStringLiteral("severe"), QStringLiteral("critical")};
            const int level = levels.indexOf(value.toLower());
            if (level < 0)
                return false;
            config->errorControl = quint32(level);
        } else if (key == QLatin1String("group")) {
            config->loadOrderGroup = value;
        } else if (key == QLatin1String("depend")) {
            // Empty parts are dropped: "a//b/" gives a and b, and an empty value gives no
            // dependencies.
            config->dependencies = value.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        } else {
            return false;
        }
    }
    return hasBinary;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    // Checked before any at() call and before the manager exists, so a lone "sc query" only prints
    // the usage.
    if (arguments.size() < 2)
        return usage();
    const QString command = arguments.at(0).toLower();
    const QString name = arguments.at(1);
    ServiceManager manager;

    if (command == QLatin1String("query")) {
        if (arguments.size() != 2)
            return usage();
        ServiceStatus status;
        const int result = manager.queryStatus(name, &status);
        if (result != ServiceError::Success)
            return failure("EnumQueryServicesStatus:OpenService", result);
        printState(name, status);
        return 0;
    }
    if (command == QLatin1String("start")) {
        if (arguments.size() != 2)
            return usage();
        const int result = manager.startService(name);
        if (result != ServiceError::Success)
            return failure("StartService", result);
        ServiceStatus status;
        status.currentState = ServiceState::Running;
        // The start has already succeeded, so a failed read is not reported as an error. The state
        // is set again in case the failed call wrote to status.
        if (manager.queryStatus(name, &status) != ServiceError::Success)
            status.currentState = ServiceState::Running;
        printState(name, status);
        return 0;
    }
    if (command == QLatin1String("stop")) {
        if (arguments.size() != 2)
            return usage();
        ServiceStatus status;
        const int result = manager.stopService(name, &status);
        if (result != ServiceError::Success)
            return failure("ControlService", result);
        printState(name, status);
        return 0;
    }
    if (command == QLatin1String("delete")) {
        if (arguments.size() != 2)
            return usage();
        const int result = manager.deleteService(name);
        if (result != ServiceError::Success)
            return failure("DeleteService", result);
        out() << "[SC] DeleteService SUCCESS\n";
        return 0;
    }
    if (command == QLatin1String("create")) {
        ServiceConfig config;
        config.name = name;
        // The options begin at index 2. "create NAME" alone has no binPath and ends in usage, and
        // a half-filled config never gets to createService.
        if (!parseCreateOptions(arguments.mid(2), &config))
            return usage();
        const int result = manager.createService(config);
        if (result != ServiceError::Success)
            return failure("CreateService", result);
        out() << "[SC] CreateService SUCCESS\n";
        return 0;
    }
    return usage();
}
