#include "update/hostchangesrecord.h"

#include "app/failure.h"
#include "platform/fileoperations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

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
    object.insert(QStringLiteral("serviceType"), double(s.serviceType));
    object.insert(QStringLiteral("startType"), double(s.startType));
    object.insert(QStringLiteral("errorControl"), double(s.errorControl));
    object.insert(QStringLiteral("wasRunning"), s.wasRunning);
    object.insert(QStringLiteral("delayedAutoStart"), s.delayedAutoStart);
    return object;
}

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
    s.dependencies = serviceDependenciesData(dependencies);
    s.serviceType = quint32(object.value(QStringLiteral("serviceType")).toDouble());
    s.startType = quint32(object.value(QStringLiteral("startType")).toDouble());
    s.errorControl = quint32(object.value(QStringLiteral("errorControl")).toDouble());
    s.wasRunning = object.value(QStringLiteral("wasRunning")).toBool();
    s.delayedAutoStart = object.value(QStringLiteral("delayedAutoStart")).toBool();
    return s;
}

} // namespace

QString hostChangesRecordPath(const QString &installDirectory)
{
    return hostPath(installDirectory) + QStringLiteral("/.update/host-changes-pending.json");
}

bool writeHostChangesRecord(const QString &installDirectory, const QVector<ServiceSnapshot> &snapshots,
                            QString *errorText)
{
    const QString path = hostChangesRecordPath(installDirectory);
    QJsonArray services;
    for (const ServiceSnapshot &snapshot : snapshots)
        services.append(snapshotToJson(snapshot));
    QJsonObject root;
    root.insert(QStringLiteral("services"), services);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    QString error;
    if (!createFolderPath(QFileInfo(path).absolutePath(), &error) || !writeFileAtomically(path, bytes, &error))
        return fail(errorText, QStringLiteral("Cannot record pending host changes: %1 (%2)")
                                   .arg(QDir::toNativeSeparators(path), error));
    return true;
}

bool readHostChangesRecord(const QString &installDirectory, bool *present, QVector<ServiceSnapshot> *snapshots,
                           QString *errorText)
{
    snapshots->clear();
    const QString path = hostChangesRecordPath(installDirectory);
    *present = QFileInfo(path).isFile();
    if (!*present)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(errorText, QStringLiteral("Cannot read pending host changes: %1")
                                   .arg(QDir::toNativeSeparators(path)));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(errorText, QStringLiteral("Damaged record of pending host changes: %1")
                                   .arg(QDir::toNativeSeparators(path)));
    for (const QJsonValue &value : document.object().value(QStringLiteral("services")).toArray()) {
        const ServiceSnapshot snapshot = snapshotFromJson(value.toObject());
        if (!snapshot.name.isEmpty())
            snapshots->append(snapshot);
    }
    return true;
}

bool clearHostChangesRecord(const QString &installDirectory, QString *errorText)
{
    const QString path = hostChangesRecordPath(installDirectory);
    QString error;
    if (!QFileInfo(path).isFile() || removeFileEntry(path, &error))
        return true;
    return fail(errorText, QStringLiteral("Cannot clear pending host changes: %1 (%2)")
                               .arg(QDir::toNativeSeparators(path), error));
}
