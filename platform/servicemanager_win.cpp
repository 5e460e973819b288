#include "platform/servicemanager.h"

#include "platform/win32support_p.h"

// The Service Control Manager is not wired up in this build yet: every
// operation says so (NotSupported, with a warning) instead of pretending.

namespace {

int unavailable()
{
    return reportUnavailable("The service manager");
}

} // namespace

ServiceManager::ServiceManager() = default;

ServiceManager::ServiceManager(const QString &directory, const ServiceManagerLimits &limits)
    : m_directory(directory)
    , m_limits(limits)
{
}

QString ServiceManager::defaultDatabasePath()
{
    return QString();
}

int ServiceManager::open(int) const
{
    return unavailable();
}

int ServiceManager::enumerateServices(QVector<ServiceEntry> *services) const
{
    if (services)
        services->clear();
    return unavailable();
}

int ServiceManager::openService(const QString &, ServiceEntry *) const
{
    return unavailable();
}

int ServiceManager::queryConfig(const QString &, ServiceConfig *) const
{
    return unavailable();
}

int ServiceManager::queryStatus(const QString &, ServiceStatus *) const
{
    return unavailable();
}

int ServiceManager::startService(const QString &)
{
    return unavailable();
}

int ServiceManager::stopService(const QString &, ServiceStatus *)
{
    return unavailable();
}

int ServiceManager::deleteService(const QString &)
{
    return unavailable();
}

int ServiceManager::createService(const ServiceConfig &)
{
    return unavailable();
}

int ServiceManager::setServiceState(const QString &, quint32)
{
    return unavailable();
}
