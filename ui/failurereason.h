#pragma once

#include "app/failure.h"

#include <QString>

// What a window says about a failure: a sentence in the user's language
// chosen by the failure's kind (never by its wording), followed by the
// server's host when the engine's text names a web address. The engine's
// own text stays in the run log and the signals.
QString failureReason(ErrorKind kind, const QString &engineText);

// The translation key and Chinese default a kind is shown with.
struct FailureReasonText
{
    const char *key;
    const char *defaultText; // UTF-8
};
FailureReasonText failureReasonText(ErrorKind kind);
