#include "archivestage.h"

#include <QDebug>

// Expanding resource packs on Windows (the PowerShell child the wizard starts
// there) is not wired up in this build yet: the child says so and fails.

bool stageResourceArchive(const QByteArray &, const QByteArray &, QString *errorText)
{
    const QString text = QStringLiteral("Resource archive expansion is not available on this platform.");
    qWarning().noquote() << "[Resource ZIP]" << text;
    if (errorText)
        *errorText = text;
    return false;
}
