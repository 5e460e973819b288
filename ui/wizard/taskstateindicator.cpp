/*
 * Paints a 24-pixel mark for an integer state and animates it while the state is Downloading.
 * Whatever can start or stop the animation (state, timings, visibility) goes through updateSpin(),
 * the one place that decides whether the timer runs. Each tick advances m_spinAngle, which
 * painting turns into the position of the arc.
 */
#include "ui/wizard/taskstateindicator.h"

#include <QPainter>

#include <cmath>

namespace {

const QColor kBlue(13, 69, 192);

// Value 3 has no name here because it is painted by the default branch, together with unknown
// values.
enum : int { Waiting = 0, Downloading = 1, Paused = 2, Failed = 4 };

} // namespace

TaskStateIndicator::TaskStateIndicator(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(24, 24);
    m_spinTimer.setInterval(m_timings.spinTickMs);
    connect(&m_spinTimer, &QTimer::timeout, this, [this] {
        // Wraps the angle so that it stays below a full turn: 355 plus 10 becomes 5.
        m_spinAngle = std::fmod(m_spinAngle + m_timings.spinStepDegrees, 360.0);
        update();
    });
}

void TaskStateIndicator::setState(int state)
{
    if (state == m_state)
        return;
    m_state = state;
    updateSpin();
    update();
}

void TaskStateIndicator::setTimings(const TaskStateIndicatorTimings &timings)
{
    m_timings = timings;
    // A QTimer with interval 0 fires on every pass of the event loop, so the interval is kept at 1
    // or more; updateSpin() tests the original value and keeps the timer stopped for 0.
    m_spinTimer.setInterval(qMax(1, m_timings.spinTickMs));
    updateSpin();
}

void TaskStateIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateSpin();
}

void TaskStateIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The widget already counts as not visible when this event arrives, so the timer stops and a
    // hidden mark causes no wake-ups.
    updateSpin();
}

void TaskStateIndicator::updateSpin()
{
    const bool spin = m_state == Downloading && isVisible() && m_timings.spinTickMs > 0;
    // Starts only an idle timer, since restarting a running one would put off its next tick.
    if (spin && !m_spinTimer.isActive())
        m_spinTimer.start();
    else if (!spin)
        m_spinTimer.stop();
}

void TaskStateIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    switch (m_state) {
    case Waiting:
        painter.setBrush(QColor(125, 128, 133));
        painter.drawEllipse(QRectF(8, 8, 8, 8));
        return;
    case Downloading: {
        // A ring with a heavier arc that turns clockwise while the transfer runs.
        const QRectF ring(4, 4, 16, 16);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(kBlue, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawEllipse(ring);
        painter.setPen(QPen(kBlue, 2.5, Qt::SolidLine, Qt::RoundCap));
        // Positive angles run counter-clockwise in QPainter, so subtracting turns the arc
        // clockwise: it starts at 35 degrees, and at 25 after one 10-degree step.
        painter.drawArc(ring, qRound((35.0 - m_spinAngle) * 16), 95 * 16);
        return;
    }
    case Paused:
        painter.setBrush(QColor(245, 158, 11));
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(8, 7, 2.5, 10), 1, 1);
        painter.drawRoundedRect(QRectF(13.5, 7, 2.5, 10), 1, 1);
        return;
    case Failed:
        painter.setBrush(QColor(220, 38, 38));
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        painter.drawLine(QPointF(12, 7), QPointF(12, 13));
        // With a round cap the single point becomes the dot of the exclamation mark.
        painter.drawPoint(QPointF(12, 17));
        return;
    default: {
        painter.setBrush(kBlue);
        painter.drawEllipse(QRectF(2, 2, 20, 20));
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF check[] = {QPointF(7, 12), QPointF(10.5, 15.5), QPointF(17, 8.5)};
        painter.drawPolyline(check, 3);
        return;
    }
    }
}
