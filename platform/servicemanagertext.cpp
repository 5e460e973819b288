/*
 * Maps numeric service error codes and service states to fixed English text. Both functions are
 * plain lookups without shared state, and neither can fail: a value outside the listed cases gets
 * a fallback text instead of an empty string. The error fallback keeps the number, while the state
 * fallback drops it.
 */
#include "platform/servicemanager.h"

// The result is a complete sentence with its full stop, so callers can show it as it is. The
// literals are returned untranslated.
QString serviceErrorText(int code)
{
    switch (code) {
    case ServiceError::Success:
        return QStringLiteral("The operation completed successfully.");
    case ServiceError::AccessDenied:
        return QStringLiteral("Access is denied.");
    case ServiceError::InvalidData:
        return QStringLiteral("The service database is damaged.");
    case ServiceError::InvalidParameter:
        return QStringLiteral("The parameter is incorrect.");
    case ServiceError::InvalidName:
        return QStringLiteral("The service name is invalid.");
    case ServiceError::ServiceAlreadyRunning:
        return QStringLiteral("An instance of the service is already running.");
    case ServiceError::ServiceDisabled:
        return QStringLiteral("The service cannot be started because it is disabled.");
    case ServiceError::ServiceDoesNotExist:
        return QStringLiteral("The specified service does not exist as an installed service.");
    case ServiceError::ServiceNotActive:
        return QStringLiteral("The service has not been started.");
    case ServiceError::ServiceMarkedForDelete:
        return QStringLiteral("The specified service has been marked for deletion.");
    case ServiceError::ServiceExists:
        return QStringLiteral("The specified service already exists.");
    case ServiceError::LockViolation:
        return QStringLiteral("The service database is locked by another program.");
    case ServiceError::CantRead:
        return QStringLiteral("The service database cannot be read.");
    case ServiceError::CantWrite:
        return QStringLiteral("The service database cannot be written.");
    case ServiceError::NotSupported:
        return QStringLiteral("The service manager is not available on this platform.");
    default:
        // Keeps an unlisted code traceable by its number: 1234 gives "Error 1234." The code is a
        // signed int, so a value with the top bit set prints as a negative number.
        return QStringLiteral("Error %1.").arg(code);
    }
}

// The names are bare upper-case words without punctuation, unlike the sentences above.
QString serviceStateName(quint32 state)
{
    switch (state) {
    case ServiceState::Stopped:
        return QStringLiteral("STOPPED");
    case ServiceState::StartPending:
        return QStringLiteral("START_PENDING");
    case ServiceState::StopPending:
        return QStringLiteral("STOP_PENDING");
    case ServiceState::Running:
        return QStringLiteral("RUNNING");
    case ServiceState::ContinuePending:
        return QStringLiteral("CONTINUE_PENDING");
    case ServiceState::PausePending:
        return QStringLiteral("PAUSE_PENDING");
    case ServiceState::Paused:
        return QStringLiteral("PAUSED");
    default:
        // A caller that needs the number of an unlisted state must print it itself.
        return QStringLiteral("UNKNOWN");
    }
}
