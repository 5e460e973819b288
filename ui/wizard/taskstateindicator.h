#pragma once

#include <QWidget>

// The state mark at the end of a download task row. The state is the row's
// integer task state (0 waiting, 1 downloading, 2 paused, 3 complete,
// 4 failed); any other value is drawn as complete.
class TaskStateIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit TaskStateIndicator(QWidget *parent = nullptr);

    int state() const { return m_state; }
    // Repaints only when the value changes: progress reports set the same
    // state many times a second.
    void setState(int state);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_state = 0;
};
