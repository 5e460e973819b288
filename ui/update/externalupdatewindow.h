#pragma once

#include "app/failure.h"
#include "ui/update/windowdrag.h"
#include "update/updatearguments.h"

#include <QElapsedTimer>
#include <QWidget>

#include <functional>

class ManifestUpdateBackend;
class ElidedLabel;
class QLabel;
class QProgressBar;
class QPushButton;
class UpdateStageIndicator;

struct ExternalUpdateWindowTimings
{
    int launchDelayMs = 650; // success shown before the product starts and the process ends
};

// The update mode's full window: three stage rows, a percentage bar with a
// remaining-time estimate and a status line over its own backend. Pause is a
// cancel that Resume follows with a fresh run; after a success the product's
// main program is started and the process ends.
class ExternalUpdateWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ExternalUpdateWindow(const ManifestUpdateParameters &parameters, QWidget *parent = nullptr,
                                  bool autoStart = false);

    void setTimings(const ExternalUpdateWindowTimings &timings) { m_timings = timings; }
    // How the window ends the process; QCoreApplication::exit(code) unless replaced.
    void setExitHandler(const std::function<void(int exitCode)> &handler) { m_exitHandler = handler; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildLayout();
    QWidget *buildCard();
    void startUpdate();
    void stopUpdate(bool pause);
    void setStage(int phase);
    void setStageState(int row, int state, const QString &text);
    void showFailure(ErrorKind kind, const QString &errorString);
    QString displayStatus(const QString &backendText) const;
    void updateEstimate(int percent);

    void onPauseClicked();
    void onCancelClicked();
    void onProgress(int percent);
    void onDownloadIssue(bool storageFailure);
    void onFinished();
    void onFailed(ErrorKind kind, const QString &errorString);
    void launchProductAndQuit();
    void exitApplication(int exitCode);

    ManifestUpdateParameters m_parameters;
    ManifestUpdateBackend *m_backend = nullptr;
    QLabel *m_percentLabel = nullptr;
    QLabel *m_estimateLabel = nullptr;
    ElidedLabel *m_statusLabel = nullptr;
    QProgressBar *m_progressBar = nullptr;
    UpdateStageIndicator *m_stageIndicators[3] = {};
    QLabel *m_stageStateLabels[3] = {};
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QElapsedTimer m_elapsed;
    WindowDrag m_drag;
    bool m_cancelling = false;
    bool m_pausing = false;
    bool m_paused = false;
    bool m_finished = false;
    ExternalUpdateWindowTimings m_timings;
    std::function<void(int)> m_exitHandler;
};
