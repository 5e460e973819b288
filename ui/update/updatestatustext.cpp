/*
 * Turns backend status sentences and progress numbers into translated display text. A sentence is
 * tried against the file-checking pattern, then the registering sentence, then the fixed
 * sentences, and the first match supplies the key and default text. The minutes are computed apart
 * from their wording, with 0 as the signal for the still-estimating text.
 */
#include "ui/update/updatestatustext.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "app/statussentences.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

QString translated(const char *key, const QString &defaultText)
{
    return LanguageUtilities::instance()->text(QLatin1String(key), defaultText);
}

} // namespace

QString displayUpdateStatus(const QString &backendText)
{
    static const QRegularExpression checkingFiles(StatusSentences::checkingFilesPattern());
    const QRegularExpressionMatch match = checkingFiles.match(backendText);
    // Both captures go in through one arg() call, so a %2 inside the first is not taken for a
    // placeholder.
    if (match.hasMatch())
        return translated(StatusSentences::checkingFilesKey(), StatusSentences::checkingFilesDefault())
            .arg(match.captured(1), match.captured(2));

    const QString displayName = ProductProfile::productDisplayName();
    // Either product name is accepted, but the result carries the display name.
    if (backendText == StatusSentences::registering(QStringLiteral("Corvelle"))
        || backendText == StatusSentences::registering(displayName))
        return translated(StatusSentences::registeringKey(), StatusSentences::registeringDefault()).arg(displayName);

    for (const StatusSentences::Entry &entry : StatusSentences::fixedSentences()) {
        const QString defaultText = QString::fromUtf8(entry.text);
        // The comparison is exact, prefix included.
        if (backendText == StatusSentences::prefix() + defaultText)
            return translated(entry.key, defaultText);
    }
    return backendText;
}

int estimatedRemainingMinutes(int percent, qint64 elapsedMs)
{
    if (percent <= 1 || elapsedMs < 0)
        return 0;
    // At 25 percent after 60000 ms, 75 * 60000 / 25 gives 180000 ms, so 3 minutes; 180001 ms would
    // give 4.
    const double remainingMs = std::round(double(100 - percent) * double(elapsedMs) / double(percent));
    const int minutes = int(std::ceil(std::max(0.0, remainingMs) / 60000.0));
    // At 100 percent nothing remains, and the 0 is raised to 1 because 0 means no estimate.
    return std::max(1, minutes);
}

QString updateEstimateText(int percent, qint64 elapsedMs)
{
    const int minutes = estimatedRemainingMinutes(percent, elapsedMs);
    if (minutes == 0)
        return translated("Updater_EstimateChecking", QStringLiteral("正在估算剩余时间"));
    return translated("Updater_EstimateMinutes", QStringLiteral("预计剩余不到 %1 分钟")).arg(minutes);
}

