#include "update/hostapplyhost.h"

#include "update/hostmaintenance.h"
#include "update/productregistration.h"

namespace {

// Forwards the apply phase's hooks to host maintenance and registration. The
// session goes with this object, so a sync that ends while services are still
// taken down brings them back.
class HostApplyHost : public ApplyHost
{
public:
    explicit HostApplyHost(const QString &installDir)
        : m_session(beginHostMaintenance(installDir))
    {
    }

    bool prepareForCommit(const std::atomic<int> *cancelFlag, QString *errorText) override
    {
        return prepareHostForCommit(*m_session, cancelFlag, errorText);
    }
    bool finishAfterCommit(QString *errorText) override { return finishHostAfterCommit(*m_session, errorText); }
    bool undoSensorBridgeInstall(QString *errorText) override
    {
        return ::undoSensorBridgeInstall(*m_session, errorText);
    }
    bool restoreServices(QString *errorText) override { return restoreHostServices(*m_session, errorText); }
    void keepChanges() override { keepHostChanges(*m_session); }
    bool hasPendingChanges() const override { return hostChangesPending(*m_session); }
    bool registerProduct(const QString &installDir, const QString &targetVersion, const QString &declaredVersion,
                         QString *errorText) override
    {
        return ::registerProduct(installDir, targetVersion, declaredVersion, errorText);
    }

private:
    std::unique_ptr<HostMaintenanceSession> m_session;
};

} // namespace

std::unique_ptr<ApplyHost> createHostApplyHost(const QString &installDir)
{
    return std::make_unique<HostApplyHost>(installDir);
}
