/*
 * Keeps a service database in one JSON file and applies the service manager's operations to it.
 * The public methods pass a lambda to withService, or to withDatabase when no existing service is
 * needed. Those helpers take the lock, load the whole file into a vector, run the lambda and write
 * the vector back if it succeeded and reported a change. The lambdas therefore edit only a copy in
 * memory, and nothing but the file carries state from one call to the next. A service deleted
 * while it is not stopped stays in the file with a mark until a later stop removes it.
 */
#include "platform/servicemanager.h"

#include "platform/filelock.h"
#include "platform/fileoperations.h"
#include "platform/registrystore.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace {

// The whole database as read under the lock.
using Services = QVector<ServiceEntry>;

// The status's own service type is not written, since entryFromJson takes it from the
// configuration. Numbers go through double because QJsonValue has no constructor for quint32 and a
// double holds each such value exactly.
QJsonObject entryToJson(const ServiceEntry &entry)
{
    const ServiceConfig &c = entry.config;
    QJsonObject object;
    object.insert(QStringLiteral("name"), c.name);
    object.insert(QStringLiteral("displayName"), c.displayName);
    object.insert(QStringLiteral("binaryPathName"), c.binaryPathName);
    object.insert(QStringLiteral("account"), c.account);
    object.insert(QStringLiteral("loadOrderGroup"), c.loadOrderGroup);
    object.insert(QStringLiteral("description"), c.description);
    object.insert(QStringLiteral("dependencies"), QJsonArray::fromStringList(c.dependencies));
    object.insert(QStringLiteral("serviceType"), double(c.serviceType));
    object.insert(QStringLiteral("startType"), double(c.startType));
    object.insert(QStringLiteral("errorControl"), double(c.errorControl));
    object.insert(QStringLiteral("delayedAutoStart"), c.delayedAutoStart);
    object.insert(QStringLiteral("currentState"), double(entry.status.currentState));
    object.insert(QStringLiteral("markedForDelete"), entry.markedForDelete);
    return object;
}

// Strict about the name and the four numbers, lenient about the rest: a missing text reads as
// empty and a missing flag as false. On failure the entry may be partly filled, so the caller must
// drop it.
bool entryFromJson(const QJsonObject &object, ServiceEntry *entry)
{
    const auto number = [&](const char *key, quint32 *out) {
        const QJsonValue value = object.value(QLatin1String(key));
        // The range is checked before the cast because converting a double outside the target's
        // range is undefined. A fraction passes and is cut off, so 2.7 reads as 2.
        if (!value.isDouble() || value.toDouble() < 0 || value.toDouble() > 4294967295.0)
            return false;
        *out = quint32(value.toDouble());
        return true;
    };
    ServiceConfig &c = entry->config;
    c.name = object.value(QStringLiteral("name")).toString();
    if (c.name.isEmpty())
        return false;
    c.displayName = object.value(QStringLiteral("displayName")).toString();
    c.binaryPathName = object.value(QStringLiteral("binaryPathName")).toString();
    c.account = object.value(QStringLiteral("account")).toString();
    c.loadOrderGroup = object.value(QStringLiteral("loadOrderGroup")).toString();
    c.description = object.value(QStringLiteral("description")).toString();
    c.dependencies.clear();
    for (const QJsonValue &dependency : object.value(QStringLiteral("dependencies")).toArray())
        c.dependencies.append(dependency.toString());
    c.delayedAutoStart = object.value(QStringLiteral("delayedAutoStart")).toBool();
    entry->markedForDelete = object.value(QStringLiteral("markedForDelete")).toBool();
    if (!number("serviceType", &c.serviceType) || !number("startType", &c.startType)
        || !number("errorControl", &c.errorControl) || !number("currentState", &entry->status.currentState))
        return false;
    // Restores the field that entryToJson leaves out, so both copies of the type agree after a
    // load.
    entry->status.serviceType = c.serviceType;
    return true;
}

// A missing database is an empty one.
int loadDatabase(const QString &path, Services *services)
{
    services->clear();
    QFile file(path);
    if (!file.exists())
        return ServiceError::Success;
    if (!file.open(QIODevice::ReadOnly))
        return ServiceError::CantRead;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return ServiceError::InvalidData;
    // An object without a "services" array counts as an empty database, but one bad entry fails
    // the whole load. withDatabase then returns before saving, so a damaged file is not replaced
    // by the part that could be read.
    for (const QJsonValue &value : document.object().value(QStringLiteral("services")).toArray()) {
        ServiceEntry entry;
        if (!value.isObject() || !entryFromJson(value.toObject(), &entry))
            return ServiceError::InvalidData;
        services->append(entry);
    }
    return ServiceError::Success;
}

bool saveDatabase(const QString &path, const Services &services)
{
    QJsonArray array;
    for (const ServiceEntry &entry : services)
        array.append(entryToJson(entry));
    QJsonObject root;
    root.insert(QStringLiteral("services"), array);
    QString error;
    if (writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Indented), &error))
        return true;
    qWarning().noquote() << "[Services] Database not replaced:" << QDir::toNativeSeparators(path) << error;
    return false;
}

// Returns the first match or -1. Names stay unique because createService refuses a name that is
// found here, in whatever case it is written.
int indexOf(const Services &services, const QString &name)
{
    for (int i = 0; i < services.size(); ++i) {
        if (services.at(i).config.name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool validName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 256 && !name.contains(QLatin1Char('/'))
        && !name.contains(QLatin1Char('\\'));
}

// Runs one operation on the locked database; changes are saved only when the
// operation succeeds and says it changed something.
int withDatabase(const QString &directory, const QString &path, int lockTimeoutMs, bool write,
                 const std::function<int(Services &, bool *)> &operation)
{
    // A writer needs the directory before the lock, because the lock file lies in it.
    if (write && !QDir().mkpath(directory))
        return ServiceError::CantWrite;
    // The operation still runs, on an empty list, so that each caller gets its usual answer: a
    // listing succeeds with no services and a lookup by name reports ServiceDoesNotExist.
    if (!QFileInfo(directory).isDir()) {
        // Nothing was ever registered here.
        Services empty;
        bool changed = false;
        return operation(empty, &changed);
    }
    // Readers lock too, so nobody sees a state between two writers' steps.
    FileLock lock(path + QStringLiteral(".lock"));
    // The lock comes before the load and its object outlives the save. Loading first would let
    // another program's change in between be overwritten.
    const int locked = lock.lock(lockTimeoutMs);
    if (locked != WindowsError::Success) {
        qWarning().noquote() << "[Services] Database lock not acquired:" << QDir::toNativeSeparators(path)
                             << "error=" << locked;
        return locked;
    }
    Services services;
    const int loaded = loadDatabase(path, &services);
    if (loaded != ServiceError::Success)
        return loaded;
    bool changed = false;
    const int result = operation(services, &changed);
    // After a failure, or without a change, the edited copy is simply dropped and the file keeps
    // its content.
    if (result != ServiceError::Success || !changed)
        return result;
    if (!saveDatabase(path, services)) {
        qWarning().noquote() << "[Services] Database cannot be written:" << QDir::toNativeSeparators(path);
        return ServiceError::CantWrite;
    }
    return ServiceError::Success;
}

// Runs one operation on the named service of the locked database; a bad or
// unknown name ends before the operation.
int withService(const QString &directory, const QString &path, int lockTimeoutMs, bool write, const QString &name,
                const std::function<int(Services &, int, bool *)> &operation)
{
    // Checked first, so a bad name touches neither the directory nor the lock.
    if (!validName(name))
        return ServiceError::InvalidName;
    // The returns are cast to int because a lambda without a declared return type needs the same
    // type in each return, and the error constants are of an enum type.
    return withDatabase(directory, path, lockTimeoutMs, write, [&](Services &all, bool *changed) {
        const int index = indexOf(all, name);
        if (index < 0)
            return int(ServiceError::ServiceDoesNotExist);
        return operation(all, index, changed);
    });
}

} // namespace

ServiceManager::ServiceManager()
    : ServiceManager(RegistryStore::defaultDirectory())
{
}

// m_path is built from m_directory, so m_directory must stay declared before it in the class. An
// empty directory selects the default one.
ServiceManager::ServiceManager(const QString &directory, const ServiceManagerLimits &limits)
    : m_directory(directory.isEmpty() ? RegistryStore::defaultDirectory() : directory)
    , m_path(m_directory + QStringLiteral("/services.json"))
    , m_limits(limits)
{
}

QString ServiceManager::defaultDatabasePath()
{
    return ServiceManager().databasePath();
}

// Nothing stays open afterwards. Listing the services and discarding the list proves that the
// database can be locked, read and parsed, so one damaged entry fails this call for each kind of
// access.
int ServiceManager::open(int access) const
{
    if (access & ServiceManagerAccess::CreateService) {
        // Asking for the right to create services also creates the store directory if it is
        // missing.
        if (!QDir().mkpath(m_directory) || !QFileInfo(m_directory).isWritable())
            return ServiceError::AccessDenied;
    }
    QVector<ServiceEntry> services;
    return enumerateServices(&services);
}

// The list is cleared first, so an error leaves it empty and not stale. The filter needs one of
// the bits in 0x30: a type of 0x110 is listed, a kernel driver with 0x1 is not.
int ServiceManager::enumerateServices(QVector<ServiceEntry> *services) const
{
    services->clear();
    return withDatabase(m_directory, m_path, m_limits.lockTimeoutMs, false, [&](Services &all, bool *) {
        for (const ServiceEntry &entry : all) {
            if (entry.config.serviceType & ServiceType::Win32)
                services->append(entry);
        }
        return int(ServiceError::Success);
    });
}

// The entry is copied while the lock is held, and only on success. A null entry turns the call
// into a test for existence.
int ServiceManager::openService(const QString &name, ServiceEntry *entry) const
{
    return withService(m_directory, m_path, m_limits.lockTimeoutMs, false, name,
                       [&](Services &all, int index, bool *) {
        if (all.at(index).markedForDelete)
            return int(ServiceError::ServiceMarkedForDelete);
        if (entry)
            *entry = all.at(index);
        return int(ServiceError::Success);
    });
}

// Goes through openService, so a service marked for deletion gives its error here too and config
// is left unchanged.
int ServiceManager::queryConfig(const QString &name, ServiceConfig *config) const
{
    ServiceEntry entry;
    const int result = openService(name, &entry);
    if (result == ServiceError::Success && config)
        *config = entry.config;
    return result;
}

int ServiceManager::queryStatus(const QString &name, ServiceStatus *status) const
{
    ServiceEntry entry;
    const int result = openService(name, &entry);
    if (result == ServiceError::Success && status)
        *status = entry.status;
    return result;
}

// The order of the checks decides the error: a disabled service that is still running reports
// ServiceAlreadyRunning. Anything but Stopped counts as running, the pending states and Paused
// included.
int ServiceManager::startService(const QString &name)
{
    return withService(m_directory, m_path, m_limits.lockTimeoutMs, true, name,
                       [&](Services &all, int index, bool *changed) {
        ServiceEntry &entry = all[index];
        if (entry.markedForDelete)
            return int(ServiceError::ServiceMarkedForDelete);
        if (entry.status.currentState != ServiceState::Stopped)
            return int(ServiceError::ServiceAlreadyRunning);
        if (entry.config.startType == ServiceStartType::Disabled)
            return int(ServiceError::ServiceDisabled);
        // Goes straight to Running, without passing through StartPending.
        entry.status.currentState = ServiceState::Running;
        *changed = true;
        return int(ServiceError::Success);
    });
}

int ServiceManager::stopService(const QString &name, ServiceStatus *status)
{
    return withService(m_directory, m_path, m_limits.lockTimeoutMs, true, name,
                       [&](Services &all, int index, bool *changed) {
        ServiceEntry &entry = all[index];
        if (entry.status.currentState == ServiceState::Stopped)
            return int(ServiceError::ServiceNotActive);
        entry.status.currentState = ServiceState::Stopped;
        // The status is copied before the removal below, because entry refers into the vector and
        // is invalid after removeAt. It is filled before the save, so rely on it only when the
        // call returns Success.
        if (status)
            *status = entry.status;
        if (entry.markedForDelete)
            all.removeAt(index);
        *changed = true;
        return int(ServiceError::Success);
    });
}

// A service that is not stopped keeps its entry and its name, so createService refuses that name
// until stopService or setServiceState finishes the deletion.
int ServiceManager::deleteService(const QString &name)
{
    return withService(m_directory, m_path, m_limits.lockTimeoutMs, true, name,
                       [&](Services &all, int index, bool *changed) {
        ServiceEntry &entry = all[index];
        if (entry.markedForDelete)
            return int(ServiceError::ServiceMarkedForDelete);
        if (entry.status.currentState == ServiceState::Stopped)
            all.removeAt(index);
        else
            entry.markedForDelete = true;
        *changed = true;
        return int(ServiceError::Success);
    });
}

int ServiceManager::createService(const ServiceConfig &config)
{
    if (!validName(config.name))
        return ServiceError::InvalidName;
    // The values are unsigned, so an upper bound is enough: start types 0 to 4 and error controls
    // 0 to 3 pass. The service type only has to be non-zero.
    if (config.binaryPathName.trimmed().isEmpty() || config.startType > ServiceStartType::Disabled
        || config.errorControl > ServiceErrorControl::Critical || config.serviceType == 0)
        return ServiceError::InvalidParameter;
    return withDatabase(m_directory, m_path, m_limits.lockTimeoutMs, true, [&](Services &all, bool *changed) {
        // The lookup happens under the same lock as the append, so two programs cannot both create
        // the same name.
        const int index = indexOf(all, config.name);
        if (index >= 0)
            return int(all.at(index).markedForDelete ? ServiceError::ServiceMarkedForDelete
                                                     : ServiceError::ServiceExists);
        ServiceEntry entry;
        entry.config = config;
        // The fallback is stored in the entry, so later queries return the service name as the
        // display name.
        if (entry.config.displayName.isEmpty())
            entry.config.displayName = config.name;
        entry.status.serviceType = config.serviceType;
        entry.status.currentState = ServiceState::Stopped;
        all.append(entry);
        *changed = true;
        return int(ServiceError::Success);
    });
}

int ServiceManager::setServiceState(const QString &name, quint32 state)
{
    // A bad name is let through here so that withService reports InvalidName for it, whatever the
    // state is. For a good name, states 1 to 7 pass while 0 and 8 are refused.
    if (validName(name) && (state < ServiceState::Stopped || state > ServiceState::Paused))
        return ServiceError::InvalidParameter;
    return withService(m_directory, m_path, m_limits.lockTimeoutMs, true, name,
                       [&](Services &all, int index, bool *changed) {
        // Completes a pending deletion just as stopService does. In the other cases the state is
        // stored without regard to the present one, so even a repeated state rewrites the file.
        if (state == ServiceState::Stopped && all.at(index).markedForDelete)
            all.removeAt(index);
        else
            all[index].status.currentState = state;
        *changed = true;
        return int(ServiceError::Success);
    });
}
