#pragma once

#include "platform/windowserror.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// The Windows service control manager. On Windows these are the manager's
// own calls (servicemanager_win.cpp); on Linux a file-backed stand-in with
// the same semantics:
//
// The database is one JSON document, "services.json", in the registry store
// directory. Service names compare without regard to case and keep their
// spelling. Every operation runs under a cross-process lock (FileLock, an
// open-file-description lock released by the kernel when its holder dies) and every
// change is written atomically, so this program and the sc stand-in always
// see one consistent state. The stand-in keeps states only: starting a
// service marks it running, it does not launch the service's program.
//
// Results are Windows error codes (ServiceError, the service manager's share
// of WindowsError).

namespace ServiceError {
enum : int {
    Success = WindowsError::Success,
    AccessDenied = WindowsError::AccessDenied,
    InvalidData = WindowsError::InvalidData, // the database file is damaged
    InvalidParameter = WindowsError::InvalidParameter,
    InvalidName = WindowsError::InvalidName,
    ServiceAlreadyRunning = WindowsError::ServiceAlreadyRunning,
    ServiceDisabled = WindowsError::ServiceDisabled,
    ServiceDoesNotExist = WindowsError::ServiceDoesNotExist,
    ServiceNotActive = WindowsError::ServiceNotActive,
    ServiceMarkedForDelete = WindowsError::ServiceMarkedForDelete,
    ServiceExists = WindowsError::ServiceExists,
    LockViolation = WindowsError::LockViolation, // another program held the database too long
    CantRead = WindowsError::CantRead,
    CantWrite = WindowsError::CantWrite,
    NotSupported = WindowsError::NotSupported, // no service manager on this platform (yet)
};
}

namespace ServiceState {
enum : quint32 {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};
}

namespace ServiceType {
enum : quint32 {
    KernelDriver = 0x1,
    FileSystemDriver = 0x2,
    Win32OwnProcess = 0x10,
    Win32ShareProcess = 0x20,
    Win32 = 0x30,
};
}

namespace ServiceStartType {
enum : quint32 {
    Boot = 0,
    System = 1,
    Auto = 2,
    Demand = 3,
    Disabled = 4,
};
}

namespace ServiceErrorControl {
enum : quint32 {
    Ignore = 0,
    Normal = 1,
    Severe = 2,
    Critical = 3,
};
}

// Rights asked for when opening the manager.
namespace ServiceManagerAccess {
enum : int {
    Connect = 0x1,
    CreateService = 0x2,
    EnumerateService = 0x4,
};
}

struct ServiceConfig
{
    QString name;
    QString displayName;
    QString binaryPathName; // the command line: executable and arguments
    QString account;        // start name; empty = LocalSystem
    QString loadOrderGroup;
    QString description;
    QStringList dependencies;
    quint32 serviceType = ServiceType::Win32OwnProcess;
    quint32 startType = ServiceStartType::Demand;
    quint32 errorControl = ServiceErrorControl::Normal;
    bool delayedAutoStart = false;
};

struct ServiceStatus
{
    quint32 serviceType = ServiceType::Win32OwnProcess;
    quint32 currentState = ServiceState::Stopped;
};

struct ServiceEntry
{
    ServiceConfig config;
    ServiceStatus status;
    bool markedForDelete = false;
};

// Time limits of the service database.
struct ServiceManagerLimits
{
    int lockTimeoutMs = 10000; // waiting for another program's operation
};

class ServiceManager
{
public:
    // The database in RegistryStore::defaultDirectory().
    ServiceManager();
    explicit ServiceManager(const QString &directory, const ServiceManagerLimits &limits = ServiceManagerLimits());

    static QString defaultDatabasePath();
    QString databasePath() const { return m_path; }

    // Connects with the given rights (ServiceManagerAccess). Creating
    // services needs a writable store directory (AccessDenied otherwise); a
    // database that cannot be read fails every right.
    [[nodiscard]] int open(int access) const;

    // Every Win32 service in every state, those marked for deletion included.
    [[nodiscard]] int enumerateServices(QVector<ServiceEntry> *services) const;

    // The service with its configuration and status. ServiceDoesNotExist,
    // or ServiceMarkedForDelete for one that waits for its last stop.
    [[nodiscard]] int openService(const QString &name, ServiceEntry *entry = nullptr) const;
    [[nodiscard]] int queryConfig(const QString &name, ServiceConfig *config) const;
    [[nodiscard]] int queryStatus(const QString &name, ServiceStatus *status) const;

    // ServiceAlreadyRunning when it is not stopped; ServiceDisabled for a
    // disabled one.
    [[nodiscard]] int startService(const QString &name);
    // ServiceNotActive when it is stopped. A service marked for deletion
    // disappears with its stop; the stop is allowed for it.
    [[nodiscard]] int stopService(const QString &name, ServiceStatus *status = nullptr);
    // A stopped service goes at once; a running or stop-pending one is
    // marked and disappears once it has stopped.
    [[nodiscard]] int deleteService(const QString &name);
    // ServiceExists for a taken name, ServiceMarkedForDelete while a service
    // of that name waits to disappear. The new service is stopped.
    [[nodiscard]] int createService(const ServiceConfig &config);
    // What the service itself reports (its own status change); a marked
    // service that reports stopped disappears. Stand-in only: on Windows
    // only the service reports its state (NotSupported).
    [[nodiscard]] int setServiceState(const QString &name, quint32 state);

private:
    QString m_directory;
    QString m_path;
    ServiceManagerLimits m_limits;
};

// Short English description of a service error code, for messages.
QString serviceErrorText(int code);
// "RUNNING", "STOPPED", ...
QString serviceStateName(quint32 state);
