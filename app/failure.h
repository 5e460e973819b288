#pragma once

#include <QMetaType>
#include <QString>

// What a failure was about, carried beside its verbatim text so that a caller
// chooses what to show, whether to retry or whether to keep the run log without
// reading the sentence. The texts stay what the log and the signals carry.
enum class ErrorKind : int {
    None = 0,       // no failure
    Cancelled,      // stopped on request: cancel, the exit answer to a prompt, a termination signal
    InvalidRequest, // the caller's parameters were refused before anything started
    Busy,           // another update or request already uses the folder or address
    Network,        // connection, TLS, time-out or HTTP status of a transfer
    ServerContent,  // a document or address from the server that cannot be read or is refused
    Verification,   // downloaded bytes whose size or digest is not the expected one
    Storage,        // a local file, folder or registry key that cannot be created, written, moved or read
    FileInUse,      // files to replace stayed in use by other programs
    UnsafeContent,  // a path, link or archive entry that the safety rules refuse
    Archive,        // a resource archive that could not be expanded
    System,         // stopping or restoring the product's processes and services, or registering it
    SelfUpdate,     // the downloader could not replace itself
    RollbackFailed, // a failed update could not put everything back
    CleanupFailed,  // temporary files or the recorded state could not be cleaned up
    SignatureMissing, // a document that must be signed came without its signature
    SignatureInvalid, // a document's signature is not one of a trusted key
    DocumentExpired,  // a signed document whose "expires" has passed (or cannot be read)
    Downgrade,        // a signed manifest of a lower release than the installed one
    Internal,       // anything else
};

Q_DECLARE_METATYPE(ErrorKind)

// A stable lower-case name for logs and tests ("network", "cancelled", ...).
QString errorKindName(ErrorKind kind);

// Registers ErrorKind for queued signals; cheap to call again.
void registerErrorKindMetaType();

// The one failure exit of a fallible operation: stores text (and kind) where
// the caller asked for them and returns false. Null pointers are allowed.
inline bool fail(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
    return false;
}

inline bool fail(QString *errorText, ErrorKind *errorKind, ErrorKind kind, const QString &text)
{
    if (errorKind)
        *errorKind = kind;
    return fail(errorText, text);
}

// For a failure whose caller returns on its own.
inline void setError(QString *errorText, const QString &text)
{
    if (errorText)
        *errorText = text;
}
