/*
 * Supplies a host whose steps all succeed at once, changing nothing and leaving the error text
 * untouched. It keeps the base answer of no pending changes, so callers need no null checks.
 */
#include "sync/applyhost.h"

namespace {

class PassiveApplyHost : public ApplyHost
{
public:
    bool prepareForCommit(const std::atomic<int> *, QString *) override { return true; }
    bool finishAfterCommit(QString *) override { return true; }
    bool undoSensorBridgeInstall(QString *) override { return true; }
    bool restoreServices(QString *) override { return true; }
    void keepChanges() override {}
    bool registerProduct(const QString &, const QString &, const QString &, QString *) override { return true; }
};

} // namespace

std::unique_ptr<ApplyHost> createPassiveApplyHost(const QString &)
{
    return std::make_unique<PassiveApplyHost>();
}
