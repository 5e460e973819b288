#pragma once

#include <QTimer>
#include <QWidget>

struct TaskStateIndicatorTimings
{
    int spinTickMs = 40;         // the downloading arc turns on every tick; 0 keeps it still
    qreal spinStepDegrees = 10.0; // clockwise, per tick
};

// The state mark at the end of a download task row. The state is the row's
// integer task state (0 waiting, 1 downloading, 2 paused, 3 complete,
// 4 failed); any other value is drawn as complete. While downloading, the
// arc turns, so a transfer that waits for its next bytes never looks hung.
class TaskStateIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit TaskStateIndicator(QWidget *parent = nullptr);

    int state() const { return m_state; }
    // Repaints only when the value changes: progress reports set the same
    // state many times a second.
    void setState(int state);
    void setTimings(const TaskStateIndicatorTimings &timings);

    // How far the downloading arc has turned, in degrees (0 at the start).
    qreal spinAngle() const { return m_spinAngle; }
    bool isSpinning() const { return m_spinTimer.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateSpin();

    int m_state = 0;
    qreal m_spinAngle = 0.0;
    TaskStateIndicatorTimings m_timings;
    QTimer m_spinTimer;
};
