/*
 * Connects the apply phase to host maintenance and product registration through one adapter
 * object. Building it opens a maintenance session, and the maintenance hooks pass that one session
 * on, so what preparing has noted is there for finishing, undoing and restoring. The two factories
 * differ in a single flag that decides whether registration really happens.
 */
#include "update/hostapplyhost.h"

#include "update/hostmaintenance.h"
#include "update/productregistration.h"

#include <QDebug>

namespace {

// Forwards the apply phase's hooks to host maintenance and registration. The
// session goes with this object, so a sync that ends while services are still
// taken down brings them back.
class HostApplyHost : public ApplyHost
{
public:
    // Opening the session already reads the record of an unfinished earlier sync, which is why
    // hasPendingChanges can answer before prepareForCommit has run.
    HostApplyHost(const QString &installDirectory, bool registers)
        : m_session(beginHostMaintenance(installDirectory))
        , m_registers(registers)
    {
    }

    bool prepareForCommit(const std::atomic<int> *cancelFlag, QString *errorText) override
    {
        return prepareHostForCommit(*m_session, cancelFlag, errorText);
    }
    bool finishAfterCommit(QString *errorText) override { return finishHostAfterCommit(*m_session, errorText); }
    bool undoSensorBridgeInstall(QString *errorText) override
    {
        // The leading :: is needed: inside the class the plain name finds this member, whose
        // parameters do not fit the call.
        return ::undoSensorBridgeInstall(*m_session, errorText);
    }
    bool restoreServices(QString *errorText) override { return restoreHostServices(*m_session, errorText); }
    void keepChanges() override { keepHostChanges(*m_session); }
    bool hasPendingChanges() const override { return hostChangesPending(*m_session); }
    bool registerProduct(const QString &installDirectory, const QString &targetVersion, const QString &declaredVersion,
                         QString *errorText) override
    {
        // Skipping counts as success, so syncing such a folder does not fail at this step.
        if (!m_registers) {
            qInfo().noquote() << QStringLiteral("[软件更新] 不是本产品的安装，不注册产品：") + installDirectory;
            return true;
        }
        return ::registerProduct(installDirectory, targetVersion, declaredVersion, errorText);
    }

private:
    std::unique_ptr<HostMaintenanceSession> m_session;
    bool m_registers = true;
};

} // namespace

std::unique_ptr<ApplyHost> createHostApplyHost(const QString &installDirectory)
{
    return std::make_unique<HostApplyHost>(installDirectory, true);
}

std::unique_ptr<ApplyHost> createUnregisteredHostApplyHost(const QString &installDirectory)
{
    return std::make_unique<HostApplyHost>(installDirectory, false);
}
