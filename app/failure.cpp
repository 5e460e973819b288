/*
 * Turns failure kinds into fixed text and makes the kind usable as an argument of queued signals.
 */
#include "app/failure.h"

QString errorKindName(ErrorKind kind)
{
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // that has no name here.
    switch (kind) {
    case ErrorKind::None: return QStringLiteral("none");
    case ErrorKind::Cancelled: return QStringLiteral("cancelled");
    case ErrorKind::InvalidRequest: return QStringLiteral("invalid-request");
    case ErrorKind::Busy: return QStringLiteral("busy");
    case ErrorKind::Network: return QStringLiteral("network");
    case ErrorKind::ServerContent: return QStringLiteral("server-content");
    case ErrorKind::Verification: return QStringLiteral("verification");
    case ErrorKind::Storage: return QStringLiteral("storage");
    case ErrorKind::FileInUse: return QStringLiteral("file-in-use");
    case ErrorKind::UnsafeContent: return QStringLiteral("unsafe-content");
    case ErrorKind::Archive: return QStringLiteral("archive");
    case ErrorKind::System: return QStringLiteral("system");
    case ErrorKind::SelfUpdate: return QStringLiteral("self-update");
    case ErrorKind::RollbackFailed: return QStringLiteral("rollback-failed");
    case ErrorKind::CleanupFailed: return QStringLiteral("cleanup-failed");
    case ErrorKind::SignatureMissing: return QStringLiteral("signature-missing");
    case ErrorKind::SignatureInvalid: return QStringLiteral("signature-invalid");
    case ErrorKind::DocumentExpired: return QStringLiteral("document-expired");
    case ErrorKind::Downgrade: return QStringLiteral("downgrade");
    case ErrorKind::Internal: return QStringLiteral("internal");
    }
    // Reached by an integer cast to ErrorKind that matches no enumerator; it gets the same name as
    // Internal.
    return QStringLiteral("internal");
}

void registerErrorKindMetaType()
{
    // The static initialiser runs the registration once, even when several threads call; the
    // quoted name has to match the type's spelling in signal signatures.
    static const int id = qRegisterMetaType<ErrorKind>("ErrorKind");
    Q_UNUSED(id)
}
