#pragma once

#include "app/failure.h"
#include "ui/update/windowdrag.h"
#include "update/updatearguments.h"

#include <QWidget>

#include <functional>

class ManifestUpdateBackend;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

struct SimplicityUpdateWindowTimings
{
    int resultPollMs = 50; // how often a pending result looks whether the backend has stopped
};

// The update mode's compact card (--Simplicity): a release note, one status
// line, a percentage and a bar; no pause, no cancel. A result is shown only
// once the backend's threads have ended. A failure ends with exit code 1 and
// updateFailed, so the caller can keep the run's log.
class SimplicityUpdateWindow : public QWidget
{
    Q_OBJECT

public:
    explicit SimplicityUpdateWindow(const ManifestUpdateParameters &parameters, QWidget *parent = nullptr,
                                    bool autoStart = false);

    void setTimings(const SimplicityUpdateWindowTimings &timings);
    // How the window ends the process; QCoreApplication::exit(code) unless replaced.
    void setExitHandler(const std::function<void(int exitCode)> &handler) { m_exitHandler = handler; }

signals:
    void updateFailed(const QString &reason);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void onStatus(const QString &text);
    void onProgress(int percent);
    void onResult(bool succeeded, ErrorKind kind, const QString &text);
    void showResultWhenStopped();
    void onDownloadIssue(bool storageFailure);
    void onFinishClicked();
    void setFittedStatus(const QString &text);
    void exitApplication(int exitCode);

    ManifestUpdateParameters m_parameters;
    ManifestUpdateBackend *m_backend = nullptr;
    QLabel *m_statusLabel = nullptr;
    QLabel *m_percentLabel = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QPushButton *m_finishButton = nullptr;
    QTimer *m_resultTimer = nullptr;
    QString m_resultText;
    ErrorKind m_resultKind = ErrorKind::None;
    WindowDrag m_drag;
    bool m_resultPending = false;
    bool m_succeeded = false;
    bool m_resultShown = false;
    bool m_exitChosen = false;
    std::function<void(int)> m_exitHandler;
};
