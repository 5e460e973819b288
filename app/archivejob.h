#pragma once

#include "app/failure.h"

#include <QObject>
#include <QString>

#include <functional>

// What the downloader asks of the job that installs a downloaded archive: it
// lives in a layer above the downloader, which sees it only through this.
// finished() is emitted at most once and never after cancel().
class ArchiveJob : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start() = 0;
    // While paused the job may go on working, but it holds back its report.
    virtual void setPaused(bool paused) = 0;
    // Stops everything without a report.
    virtual void cancel() = 0;

    // What the reported failure was about; valid once finished(false, ...) came.
    ErrorKind errorKind() const { return m_errorKind; }

signals:
    void finished(bool success, const QString &error);

protected:
    void setErrorKind(ErrorKind kind) { m_errorKind = kind; }

private:
    ErrorKind m_errorKind = ErrorKind::None;
};

using ArchiveJobFactory =
    std::function<ArchiveJob *(const QString &archivePath, const QString &destinationDir, QObject *parent)>;
