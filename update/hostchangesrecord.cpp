/*
 * Keeps one registry value per installation folder, whose JSON text lists the services a sync is
 * about to take down. Writing turns the snapshots into JSON; reading turns them back and checks
 * them against the installation before handing them out; clearing deletes the value. These all
 * reach the value through the same normalized folder path, so spellings of a folder that differ in
 * slashes or dots meet at one record. Reading also removes a record file left inside the
 * installation, without looking at its contents.
 */
#include "update/hostchangesrecord.h"

#include "app/failure.h"
#include "platform/fileoperations.h"
#include "platform/registrystore.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The keys must match those snapshotFromJson reads: one that differs comes back as an empty, zero
// or false value without any error. The dependency block is stored as a list of names, not as raw
// bytes.
QJsonObject snapshotToJson(const ServiceSnapshot &s)
{
    QJsonObject object;
    object.insert(QStringLiteral("name"), s.name);
    object.insert(QStringLiteral("displayName"), s.displayName);
    object.insert(QStringLiteral("commandLine"), s.commandLine);
    object.insert(QStringLiteral("account"), s.account);
    object.insert(QStringLiteral("loadOrderGroup"), s.loadOrderGroup);
    object.insert(QStringLiteral("description"), s.description);
    object.insert(QStringLiteral("dependencies"), QJsonArray::fromStringList(serviceDependencyNames(s.dependencies)));
    // JSON numbers are doubles, which hold every 32-bit value exactly, so the casts here and back
    // lose nothing.
    object.insert(QStringLiteral("serviceType"), double(s.serviceType));
    object.insert(QStringLiteral("startType"), double(s.startType));
    object.insert(QStringLiteral("errorControl"), double(s.errorControl));
    object.insert(QStringLiteral("wasRunning"), s.wasRunning);
    object.insert(QStringLiteral("delayedAutoStart"), s.delayedAutoStart);
    return object;
}

// Does not fail by itself: a missing or wrongly typed field becomes empty, 0 or false, and an
// entry that is no object yields a snapshot without a name, which readHostChangesRecord refuses.
ServiceSnapshot snapshotFromJson(const QJsonObject &object)
{
    ServiceSnapshot s;
    s.name = object.value(QStringLiteral("name")).toString();
    s.displayName = object.value(QStringLiteral("displayName")).toString();
    s.commandLine = object.value(QStringLiteral("commandLine")).toString();
    s.account = object.value(QStringLiteral("account")).toString();
    s.loadOrderGroup = object.value(QStringLiteral("loadOrderGroup")).toString();
    s.description = object.value(QStringLiteral("description")).toString();
    QStringList dependencies;
    for (const QJsonValue &value : object.value(QStringLiteral("dependencies")).toArray())
        dependencies.append(value.toString());
    // Puts the terminators back, so an empty list becomes two zero bytes rather than an empty
    // array.
    s.dependencies = serviceDependenciesData(dependencies);
    s.serviceType = quint32(object.value(QStringLiteral("serviceType")).toDouble());
    s.startType = quint32(object.value(QStringLiteral("startType")).toDouble());
    s.errorControl = quint32(object.value(QStringLiteral("errorControl")).toDouble());
    s.wasRunning = object.value(QStringLiteral("wasRunning")).toBool();
    s.delayedAutoStart = object.value(QStringLiteral("delayedAutoStart")).toBool();
    return s;
}

// Where older builds kept the record: inside the installation, where anyone
// who may write there could plant one. Such a file is never believed.
QString legacyRecordPath(const QString &installDirectory)
{
    return hostPath(installDirectory) + QStringLiteral("/.update/host-changes-pending.json");
}

// A file that cannot be deleted is only logged, since its contents are not used either way.
void dropLegacyRecord(const QString &installDirectory)
{
    const QString legacy = legacyRecordPath(installDirectory);
    if (!QFileInfo(legacy).isFile())
        return;
    qWarning().noquote() << "[Update host] Ignoring a host-changes record inside the installation:"
                         << QDir::toNativeSeparators(legacy);
    QString error;
    if (!removeFileEntry(legacy, &error))
        qWarning().noquote() << "[Update host] Cannot remove" << QDir::toNativeSeparators(legacy) << error;
}

QString installationOf(const QString &installDirectory)
{
    return hostPath(QFileInfo(hostPath(installDirectory)).absoluteFilePath());
}

} // namespace

QString hostChangesRecordKey()
{
    return QStringLiteral("Software\\Tandrel\\HostChanges");
}

QString hostChangesRecordValueName(const QString &installDirectory)
{
    return installationOf(installDirectory);
}

bool writeHostChangesRecord(const QString &installDirectory, const QVector<ServiceSnapshot> &snapshots,
                            QString *errorText)
{
    const QString installation = installationOf(installDirectory);
    QJsonArray services;
    for (const ServiceSnapshot &snapshot : snapshots)
        services.append(snapshotToJson(snapshot));
    QJsonObject root;
    // The folder is stored in the text as well as in the value name, so that reading can tell a
    // text that belongs to another folder.
    root.insert(QStringLiteral("installDirectory"), installation);
    root.insert(QStringLiteral("services"), services);
    const QString text = QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
    RegistryStore store;
    // The key has to exist before a value can be set in it. A failed creation is carried into
    // written, so both failures end in the same message.
    const int created = store.createKey(RegistryRoot::LocalMachine, hostChangesRecordKey());
    const int written = created == RegistryError::Success
        ? store.setString(RegistryRoot::LocalMachine, hostChangesRecordKey(), installation, text)
        : created;
    if (written != RegistryError::Success)
        return fail(errorText, QStringLiteral("Cannot record pending host changes: %1 (%2)")
                                   .arg(QDir::toNativeSeparators(installation), registryErrorText(written)));
    return true;
}

bool readHostChangesRecord(const QString &installDirectory, bool *present, QVector<ServiceSnapshot> *snapshots,
                           QString *errorText)
{
    // Cleared before anything can fail, so a caller that gets false finds an empty list and not
    // leftovers of its own.
    snapshots->clear();
    *present = false;
    dropLegacyRecord(installDirectory);
    const QString installation = installationOf(installDirectory);
    QString text;
    const int read =
        RegistryStore().getString(RegistryRoot::LocalMachine, hostChangesRecordKey(), installation, &text);
    // The order matters: a missing value ends here as "no record", while *present is set before
    // other errors are judged, so a denied read still reports unfinished work.
    if (read == RegistryError::FileNotFound)
        return true;
    *present = true;
    if (read != RegistryError::Success)
        return fail(errorText, QStringLiteral("Cannot read pending host changes: %1 (%2)")
                                   .arg(QDir::toNativeSeparators(installation), registryErrorText(read)));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(errorText, QStringLiteral("Damaged record of pending host changes: %1")
                                   .arg(QDir::toNativeSeparators(installation)));
    const QJsonObject root = document.object();
    // Collected apart from *snapshots and handed over after the last check, so one refused service
    // discards the accepted ones too.
    QVector<ServiceSnapshot> recorded;
    QString refusal;
    if (root.value(QStringLiteral("installDirectory")).toString().compare(installation, Qt::CaseInsensitive) != 0)
        refusal = QStringLiteral("it was written for another folder");
    // A missing or empty list is not refused. The record then stays present without services, as
    // when the earlier sync found none to take down.
    for (const QJsonValue &value : root.value(QStringLiteral("services")).toArray()) {
        if (!refusal.isEmpty())
            break;
        const ServiceSnapshot snapshot = snapshotFromJson(value.toObject());
        if (snapshot.name.isEmpty())
            refusal = QStringLiteral("a service without a name");
        else if (!isInstallationService(installation, snapshot.name, snapshot.commandLine))
            refusal = QStringLiteral("service %1 does not belong to the installation").arg(snapshot.name);
        else if (!isStandardServiceAccount(snapshot.account))
            refusal = QStringLiteral("service %1 runs under another account").arg(snapshot.name);
        else
            recorded.append(snapshot);
    }
    if (!refusal.isEmpty()) {
        // A record that fails these rules was not written by a sync of this
        // folder: acting on it would run someone else's service.
        qWarning().noquote() << "[Update host] Dropping the record of pending host changes:" << refusal
                             << "path=" << QDir::toNativeSeparators(installation);
        *present = false;
        QString error;
        // If the value cannot be deleted, the call still succeeds with *present false; the next
        // read meets the same record and judges it again.
        if (!clearHostChangesRecord(installation, &error))
            qWarning().noquote() << "[Update host]" << error;
        return true;
    }
    *snapshots = recorded;
    return true;
}

// Asks for the raw value and parses nothing. A read error answers false here, whereas
// readHostChangesRecord reports such a value as present.
bool hostChangesRecorded(const QString &installDirectory)
{
    quint32 type = 0;
    QByteArray data;
    return RegistryStore().queryValue(RegistryRoot::LocalMachine, hostChangesRecordKey(),
                                      installationOf(installDirectory), &type, &data)
        == RegistryError::Success;
}

bool clearHostChangesRecord(const QString &installDirectory, QString *errorText)
{
    // Normalizing an already normalized folder changes nothing, so readHostChangesRecord can pass
    // its own result in.
    const QString installation = installationOf(installDirectory);
    const int removed =
        RegistryStore().deleteValue(RegistryRoot::LocalMachine, hostChangesRecordKey(), installation);
    if (removed == RegistryError::Success || removed == RegistryError::FileNotFound)
        return true;
    return fail(errorText, QStringLiteral("Cannot clear pending host changes: %1 (%2)")
                               .arg(QDir::toNativeSeparators(installation), registryErrorText(removed)));
}
