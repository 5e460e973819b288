#pragma once

#include "tools/loom-publish/releasepublisher.h"

#include <QHash>
#include <QJsonArray>
#include <QString>
#include <QVector>

// A file of the release being published, with its digest in hexadecimal.
struct PublishedFile
{
    QString path;
    QString sourcePath; // the file in the release folder
    qint64 size = 0;
    QByteArray sha256Hex;
};

struct DeltaSummary
{
    int patches = 0;
    qint64 patchBytes = 0;
    int skipped = 0; // older copies that were missing or not what their manifest says
};

// Writes the patches from every older release's copy of each changed file into
// the pool (under "deltas/<new sha256>/<old sha256>.zst") and returns the "deltas"
// array of each file that got one, keyed by its path. A patch is kept only when it
// is smaller than half of the file.
[[nodiscard]] bool publishDeltas(const QList<PreviousRelease> &previous, const QString &appName,
                                 const QVector<PublishedFile> &files, const QString &poolDir, int jobs,
                                 QHash<QString, QJsonArray> *deltas, DeltaSummary *summary, QString *errorText);
