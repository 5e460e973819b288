#include "update/productregistration.h"

#include <QDebug>

bool registerProduct(const QString &installDirectory, const QString &targetVersion,
                     const QString &declaredVersion, QString *errorText)
{
    // Not yet: the registration text, its application with backup and
    // read-back, and the shortcuts come with the registration engine; until
    // then nothing is registered and the sync goes on.
    Q_UNUSED(installDirectory)
    Q_UNUSED(targetVersion)
    Q_UNUSED(declaredVersion)
    Q_UNUSED(errorText)
    qWarning().noquote() << QStringLiteral("[Update registration] not implemented yet: %1 was not registered")
                                .arg(installDirectory);
    return true;
}
