#pragma once

#include <QByteArray>
#include <QString>

#include <zip.h>

// Shared by the rules and the expansion of each system.

QString zipErrorText(zip_t *archive);
// An entry name with backslashes read as separators.
QString normalizedName(const QByteArray &raw);
// The name without its trailing separators.
QString relativeName(const QString &name);
