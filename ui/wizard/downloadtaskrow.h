#pragma once

#include <QString>
#include <QVariant>
#include <QWidget>

class QLabel;
class TaskStateIndicator;

namespace TaskRowState {
enum : int { Waiting = 0, Downloading = 1, Paused = 2, Complete = 3, Failed = 4 };
}

// One task of the download page (core software or resource packs): icon,
// title, detail text and state indicator.
class DownloadTaskRow : public QWidget
{
    Q_OBJECT
public:
    DownloadTaskRow(int kind, const QString &titleKey, const QString &title, const QVariant &titleArg,
                    QWidget *parent = nullptr);

    // An empty detail shows the state's default text (Downloading always has one).
    void setState(int state, const QString &detailKey = QString(), const QString &detail = QString(),
                  const QVariant &arg = QVariant());
    int state() const;
    QString detailText() const;

private:
    QLabel *m_detail = nullptr;
    TaskStateIndicator *m_indicator = nullptr;
};
