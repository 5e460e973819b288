#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// What the apply phase asks of the machine around a commit: stop the
// product's programs and services before the files change, bring them back
// afterwards or on failure, and register the product once the new state is
// recorded. The update layer implements it; the engine only calls it, so it
// stays free of host specifics. One object serves one sync; destroying it
// while services are still taken down restores them.
class ApplyHost
{
public:
    virtual ~ApplyHost() = default;

    virtual bool prepareForCommit(const std::atomic<int> *cancelFlag, QString *errorText) = 0;
    virtual bool finishAfterCommit(QString *errorText) = 0;
    virtual bool undoSensorBridgeInstall(QString *errorText) = 0;
    virtual bool restoreServices(QString *errorText) = 0;
    virtual void keepChanges() = 0;
    // An earlier sync changed the host and ended before bringing it back; the
    // host is then finished after the commit even when no file changed.
    virtual bool hasPendingChanges() const { return false; }
    virtual bool registerProduct(const QString &installDirectory, const QString &targetVersion,
                                 const QString &declaredVersion, QString *errorText) = 0;
};

// Creates the host object for a sync of installDirectory.
using ApplyHostFactory = std::function<std::unique_ptr<ApplyHost>(const QString &installDirectory)>;

// A host with nothing to stop or register, for callers that manage the
// machine themselves (and for tests of the file engine alone).
std::unique_ptr<ApplyHost> createPassiveApplyHost(const QString &installDirectory);
