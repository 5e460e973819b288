#pragma once

#include <QString>
#include <QtGlobal>

// The texts the full update window derives from what the backend reports.

// The translated short form of a backend status sentence (app/statussentences.h); a
// sentence the window does not know is returned unchanged.
QString displayUpdateStatus(const QString &backendText);

// Whole minutes left for percent done after elapsedMs, at least 1; 0 while it
// cannot be estimated yet (percent 0 or 1, or elapsedMs < 0 for "not started").
int estimatedRemainingMinutes(int percent, qint64 elapsedMs);

// The estimate line: the minutes text, or the still-estimating text.
QString updateEstimateText(int percent, qint64 elapsedMs);

