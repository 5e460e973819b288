/*
 * Carries out the service operations through the Win32 service API and mostly hands its error
 * codes back as they are. Methods get their handles from connect, openNamed or CreateServiceW and
 * keep them in ScHandle, so each return path closes them. Reading a service goes through entryOf,
 * which combines configuration, status and deletion mark; the listing and the query methods build
 * on it. Answers of variable length are fetched by queryBuffer, and the strings in them point into
 * that buffer, so they are copied while it is still alive.
 */
#include "platform/servicemanager.h"

#include "platform/win32support_p.h"

#include <QByteArray>
#include <QDebug>

#include <windows.h>

// The ANSI/wide macro would rename the access right of our own interface.
#undef CreateService

// The Service Control Manager itself. Every operation connects anew, so an
// object can be used from any thread and holds nothing open between calls
// (an open service handle would keep a deleted service in the database).

namespace {

// Sole owner of one handle, which it closes when it goes out of scope. Copying is disabled because
// two owners would close the same handle twice.
class ScHandle
{
public:
    explicit ScHandle(SC_HANDLE handle = nullptr)
        : m_handle(handle)
    {
    }
    ~ScHandle()
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
    SC_HANDLE get() const { return m_handle; }
    // Closes the handle held so far before taking the new one, so the argument must not be the
    // handle it already holds.
    void reset(SC_HANDLE handle)
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
        m_handle = handle;
    }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

// Has to be called directly after the failed call, since a later API call may overwrite the
// thread's error code. A code of zero becomes ERROR_GEN_FAILURE, so a failure cannot be returned
// as success.
int lastError()
{
    const DWORD code = GetLastError();
    return code == ERROR_SUCCESS ? int(ERROR_GEN_FAILURE) : int(code);
}

// Translates bit by bit: 0x3 becomes connect plus create. If no known bit is set, it falls back to
// the connect right.
DWORD managerRights(int access)
{
    DWORD rights = 0;
    if (access & ServiceManagerAccess::Connect)
        rights |= SC_MANAGER_CONNECT;
    if (access & ServiceManagerAccess::CreateService)
        rights |= SC_MANAGER_CREATE_SERVICE;
    if (access & ServiceManagerAccess::EnumerateService)
        rights |= SC_MANAGER_ENUMERATE_SERVICE;
    return rights ? rights : DWORD(SC_MANAGER_CONNECT);
}

// The two null arguments select the local machine and its active database. The manager handle is
// changed only on success.
int connect(int access, ScHandle *manager)
{
    SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, managerRights(access));
    if (!handle)
        return lastError();
    manager->reset(handle);
    return ERROR_SUCCESS;
}

// Tested before the manager is contacted, so an unsuitable name gives InvalidName without a
// connection.
bool validName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 256 && !name.contains(QLatin1Char('/'))
        && !name.contains(QLatin1Char('\\'));
}

// Opens the named service with the given rights; the error is the manager's.
int openNamed(const QString &name, DWORD rights, ScHandle *service, int managerAccess = ServiceManagerAccess::Connect)
{
    if (!validName(name))
        return ServiceError::InvalidName;
    // This connection closes when the function returns; the service handle opened through it
    // remains valid without it.
    ScHandle manager;
    const int connected = connect(managerAccess, &manager);
    if (connected != ERROR_SUCCESS)
        return connected;
    const std::wstring wide = name.toStdWString();
    SC_HANDLE handle = OpenServiceW(manager.get(), wide.c_str(), rights);
    if (!handle)
        return lastError();
    service->reset(handle);
    return ERROR_SUCCESS;
}

// A call that fills a buffer it sizes itself on the first try.
template<typename Call>
int queryBuffer(QByteArray *buffer, Call call)
{
    // Starts with 1024 bytes and grows to the reported size or to double the present one,
    // whichever is larger: a need of 1500 gives 2048, a need of 5000 gives 5000. The tries are
    // limited because the answer may grow between two calls. The buffer is not cut to the answer's
    // length, so its size says nothing about the data.
    DWORD needed = 0;
    buffer->resize(1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (call(reinterpret_cast<LPBYTE>(buffer->data()), DWORD(buffer->size()), &needed))
            return ERROR_SUCCESS;
        // Read before the resize, because allocating memory could change the last error.
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA)
            return error == ERROR_SUCCESS ? int(ERROR_GEN_FAILURE) : int(error);
        buffer->resize(int(qMax<DWORD>(needed, DWORD(buffer->size()) * 2)));
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

// Turns a null pointer, which the API uses for absent texts, into a null string.
QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// A double-NUL-terminated list of names, as the configuration keeps the dependencies.
QStringList fromMultiString(const wchar_t *list)
{
    QStringList names;
    if (!list)
        return names;
    // An empty string ends the list. For "ab", NUL, "c", NUL, NUL the pointer moves from 0 to 3 to
    // 5 and stops; the string's size fits as a step because wchar_t and QChar are both 16 bits
    // wide on Windows.
    while (*list) {
        const QString name = QString::fromWCharArray(list);
        names.append(name);
        list += name.size() + 1;
    }
    return names;
}

std::wstring toMultiString(const QStringList &names)
{
    std::wstring list;
    for (const QString &name : names) {
        // An empty name would look like the end of the list and hide the names after it.
        if (name.isEmpty())
            continue;
        list += name.toStdWString();
        list.push_back(L'\0');
    }
    list.push_back(L'\0');
    return list;
}

// Fails only when the basic configuration cannot be read; the two extended queries fall back to
// their defaults. The caller's handle needs the right to query the configuration.
int readConfig(SC_HANDLE service, const QString &name, ServiceConfig *config)
{
    QByteArray buffer;
    int code = queryBuffer(&buffer, [&](LPBYTE data, DWORD size, DWORD *needed) {
        return QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(data), size, needed);
    });
    if (code != ERROR_SUCCESS)
        return code;
    // The text pointers in this structure lead into buffer, so buffer must not be resized or
    // reused before the last of them is copied. That is why the later queries use a second buffer.
    const auto *raw = reinterpret_cast<const QUERY_SERVICE_CONFIGW *>(buffer.constData());
    // The API's structure holds no service name, so the entry carries the caller's spelling.
    config->name = name;
    config->displayName = fromWide(raw->lpDisplayName);
    config->binaryPathName = fromWide(raw->lpBinaryPathName);
    config->account = fromWide(raw->lpServiceStartName);
    config->loadOrderGroup = fromWide(raw->lpLoadOrderGroup);
    config->dependencies = fromMultiString(raw->lpDependencies);
    config->serviceType = raw->dwServiceType;
    config->startType = raw->dwStartType;
    config->errorControl = raw->dwErrorControl;

    // The extended configuration is optional: a system that keeps none for
    // the service reports an empty description and no delayed start.
    QByteArray extra;
    config->description.clear();
    if (queryBuffer(&extra,
                    [&](LPBYTE data, DWORD size, DWORD *needed) {
                        return QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, data, size, needed);
                    })
        == ERROR_SUCCESS)
        config->description = fromWide(reinterpret_cast<const SERVICE_DESCRIPTIONW *>(extra.constData())->lpDescription);
    config->delayedAutoStart = false;
    // Reuses the second buffer, which is possible because the description was already copied out
    // of it.
    if (queryBuffer(&extra,
                    [&](LPBYTE data, DWORD size, DWORD *needed) {
                        return QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, data, size,
                                                    needed);
                    })
        == ERROR_SUCCESS)
        config->delayedAutoStart =
            reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO *>(extra.constData())->fDelayedAutostart != FALSE;
    return ERROR_SUCCESS;
}

// The answer has a fixed size, so a local structure is enough and queryBuffer is not needed.
int readStatus(SC_HANDLE service, ServiceStatus *status)
{
    SERVICE_STATUS_PROCESS raw{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&raw), sizeof raw, &needed))
        return lastError();
    status->serviceType = raw.dwServiceType;
    status->currentState = raw.dwCurrentState;
    return ERROR_SUCCESS;
}

// The manager keeps a deleted service until its last handle is closed and it
// has stopped, and opens it meanwhile like any other. Only a change of its
// configuration tells: that is refused with ERROR_SERVICE_MARKED_FOR_DELETE.
// The change asked for changes nothing.
bool isMarkedForDelete(const QString &name)
{
    // Uses its own handle with the right to change the configuration, so that plain reading in
    // entryOf does not depend on that right. If this open is refused the answer is false, so false
    // can also mean that the mark could not be determined.
    ScHandle service;
    if (openNamed(name, SERVICE_CHANGE_CONFIG, &service) != ERROR_SUCCESS)
        return false;
    if (ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return false;
    // The error is read before the handle's destructor runs, whose close call could replace it.
    return GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

// Collects everything in a local entry and copies it out only when both reads succeeded, so a
// failure leaves the caller's entry alone. The deletion mark is asked for last, through a second
// handle.
int entryOf(const QString &name, ServiceEntry *entry)
{
    ScHandle service;
    int code = openNamed(name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS, &service);
    if (code != ERROR_SUCCESS)
        return code;
    ServiceEntry found;
    code = readConfig(service.get(), name, &found.config);
    if (code == ERROR_SUCCESS)
        code = readStatus(service.get(), &found.status);
    if (code != ERROR_SUCCESS)
        return code;
    found.markedForDelete = isMarkedForDelete(name);
    if (entry)
        *entry = found;
    return ERROR_SUCCESS;
}

// Runs after the service exists, so a failure is logged and does not undo the creation. Empty or
// false settings are skipped, as a new service starts without them.
void setDescriptionAndDelay(SC_HANDLE service, const ServiceConfig &config)
{
    std::wstring description = config.description.toStdWString();
    // The structure wants a writable pointer, hence the local string and the address of its first
    // character; an empty text has no character to point at and gives null.
    SERVICE_DESCRIPTIONW describe{description.empty() ? nullptr : &description[0]};
    if (!config.description.isEmpty() && !ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &describe))
        qWarning().noquote() << "[Services] Description not set:" << config.name << "error=" << GetLastError();
    SERVICE_DELAYED_AUTO_START_INFO delay{config.delayedAutoStart ? TRUE : FALSE};
    if (config.delayedAutoStart
        && !ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delay))
        qWarning().noquote() << "[Services] Delayed start not set:" << config.name << "error=" << GetLastError();
}

} // namespace

ServiceManager::ServiceManager() = default;

ServiceManager::ServiceManager(const QString &directory, const ServiceManagerLimits &limits)
    : m_directory(directory)
    , m_limits(limits)
{
}

// The manager keeps its own database here, so there is no file path to give.
QString ServiceManager::defaultDatabasePath()
{
    return QString();
}

// The connection closes again on return. The result tells only whether the manager grants these
// rights now; later operations ask again for their own.
int ServiceManager::open(int access) const
{
    ScHandle manager;
    return connect(access, &manager);
}

// Reads the list page by page, and resume carries the position from one call to the next. An error
// on a later page returns with the services of the earlier pages already in the list, so it is
// complete only on success.
int ServiceManager::enumerateServices(QVector<ServiceEntry> *services) const
{
    services->clear();
    ScHandle manager;
    int code = connect(ServiceManagerAccess::Connect | ServiceManagerAccess::EnumerateService, &manager);
    if (code != ERROR_SUCCESS)
        return code;
    QByteArray buffer;
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0;
        DWORD returned = 0;
        // Starts at 64 KiB and keeps a larger size reached on an earlier pass.
        buffer.resize(qMax(buffer.size(), 64 * 1024));
        const BOOL done = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                                SERVICE_STATE_ALL, reinterpret_cast<LPBYTE>(buffer.data()),
                                                DWORD(buffer.size()), &needed, &returned, &resume, nullptr);
        const DWORD error = done ? DWORD(ERROR_SUCCESS) : GetLastError();
        // ERROR_MORE_DATA is not a failure: the buffer then holds a valid first part, which is
        // processed before the next call.
        if (!done && error != ERROR_MORE_DATA)
            return int(error);
        const auto *listed = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW *>(buffer.constData());
        for (DWORD i = 0; i < returned; ++i) {
            ServiceEntry entry;
            const QString name = fromWide(listed[i].lpServiceName);
            // The listing has only names and states; the configuration is read
            // per service, and one that went away meanwhile is left out.
            const int read = entryOf(name, &entry);
            if (read == ERROR_SERVICE_DOES_NOT_EXIST)
                continue;
            // A service whose configuration cannot be read, for example for lack of rights, is
            // still listed with its name, display name and type; its other settings keep their
            // defaults.
            if (read != ERROR_SUCCESS) {
                entry = ServiceEntry();
                entry.config.name = name;
                entry.config.displayName = fromWide(listed[i].lpDisplayName);
                entry.config.serviceType = listed[i].ServiceStatusProcess.dwServiceType;
            }
            // The listing's status replaces the one entryOf read a moment later, so all entries of
            // a page show the state of the same call.
            entry.status.serviceType = listed[i].ServiceStatusProcess.dwServiceType;
            entry.status.currentState = listed[i].ServiceStatusProcess.dwCurrentState;
            services->append(entry);
        }
        if (done)
            return ERROR_SUCCESS;
        // Grown only after the loop, since listed and its strings point into the buffer. The need
        // reported covers the remaining services: 100000 bytes enlarge a buffer of 65536, while
        // 20000 leave it as it is.
        if (needed > DWORD(buffer.size()))
            buffer.resize(int(needed));
    }
}

// The manager itself would still open a service marked for deletion; the refusal is made here,
// from the mark that entryOf found.
int ServiceManager::openService(const QString &name, ServiceEntry *entry) const
{
    ServiceEntry found;
    const int code = entryOf(name, &found);
    if (code != ERROR_SUCCESS)
        return code;
    if (found.markedForDelete)
        return ServiceError::ServiceMarkedForDelete;
    if (entry)
        *entry = found;
    return ERROR_SUCCESS;
}

int ServiceManager::queryConfig(const QString &name, ServiceConfig *config) const
{
    ServiceEntry entry;
    const int result = openService(name, &entry);
    if (result == ServiceError::Success && config)
        *config = entry.config;
    return result;
}

// Reads the whole entry through openService, so it also needs the right to query the configuration
// and reports a marked service as an error.
int ServiceManager::queryStatus(const QString &name, ServiceStatus *status) const
{
    ServiceEntry entry;
    const int result = openService(name, &entry);
    if (result == ServiceError::Success && status)
        *status = entry.status;
    return result;
}

int ServiceManager::startService(const QString &name)
{
    ScHandle service;
    const int code = openNamed(name, SERVICE_START, &service);
    if (code != ERROR_SUCCESS)
        return code;
    // No state is checked beforehand: an already running or disabled service is refused by the
    // manager with its own code. Success means that the start was accepted, and the service may
    // still be start-pending.
    return StartServiceW(service.get(), 0, nullptr) ? int(ERROR_SUCCESS) : lastError();
}

int ServiceManager::stopService(const QString &name, ServiceStatus *status)
{
    ScHandle service;
    const int code = openNamed(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &service);
    if (code != ERROR_SUCCESS)
        return code;
    SERVICE_STATUS raw{};
    // Does not wait for the service to end, so the status handed back can be stop-pending.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &raw))
        return lastError();
    if (status) {
        status->serviceType = raw.dwServiceType;
        status->currentState = raw.dwCurrentState;
    }
    return ERROR_SUCCESS;
}

int ServiceManager::deleteService(const QString &name)
{
    ScHandle service;
    const int code = openNamed(name, DELETE, &service);
    if (code != ERROR_SUCCESS)
        return code;
    // The manager only marks the service here. The handle closes on return, and a stopped service
    // disappears once no other handle to it is open.
    return DeleteService(service.get()) ? int(ERROR_SUCCESS) : lastError();
}

int ServiceManager::createService(const ServiceConfig &config)
{
    if (!validName(config.name))
        return ServiceError::InvalidName;
    // Checked before connecting, so wrong settings give InvalidParameter whatever rights the
    // caller has.
    if (config.binaryPathName.trimmed().isEmpty() || config.startType > ServiceStartType::Disabled
        || config.errorControl > ServiceErrorControl::Critical || config.serviceType == 0)
        return ServiceError::InvalidParameter;
    ScHandle manager;
    const int connected = connect(ServiceManagerAccess::Connect | ServiceManagerAccess::CreateService, &manager);
    if (connected != ERROR_SUCCESS)
        return connected;
    // The wide strings live in named locals because the pointers passed to CreateServiceW must
    // stay valid during the call. An empty account is passed as null, which means LocalSystem, and
    // an empty group or dependency list as null too.
    const std::wstring name = config.name.toStdWString();
    const std::wstring display = (config.displayName.isEmpty() ? config.name : config.displayName).toStdWString();
    const std::wstring binary = config.binaryPathName.toStdWString();
    const std::wstring group = config.loadOrderGroup.toStdWString();
    const std::wstring account = config.account.toStdWString();
    // Kept even for an empty list, where null is passed in its place. If all names are empty the
    // text is a single NUL, and the one that c_str() adds makes up the double end.
    const std::wstring dependencies = toMultiString(config.dependencies);
    // No password: only the built-in accounts are ever re-created.
    ScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                    config.serviceType, config.startType, config.errorControl, binary.c_str(),
                                    group.empty() ? nullptr : group.c_str(), nullptr,
                                    config.dependencies.isEmpty() ? nullptr : dependencies.c_str(),
                                    account.empty() ? nullptr : account.c_str(), nullptr));
    if (!service)
        return lastError();
    // Description and delayed start are not among the arguments of CreateServiceW, so they are set
    // in a second step whose failure does not change the result.
    setDescriptionAndDelay(service.get(), config);
    return ERROR_SUCCESS;
}

// Neither argument is examined, so a malformed name gets the same answer as a valid one.
int ServiceManager::setServiceState(const QString &, quint32)
{
    // Only a service reports its own state to the real manager.
    return reportUnavailable("Setting a service's state from outside");
}
