#pragma once

#include <QTimer>
#include <QWidget>

struct MarqueeLabelTimings
{
    int tickMs = 30;     // interval of the scroll timer
    qreal step = 0.7;    // pixels scrolled per tick
};

// A one-line label. Text that fits is drawn with the alignment; text wider
// than the label scrolls to the left in a seamless loop (the text, a gap,
// the text again), and the timer runs only while it does.
class MarqueeLabel : public QWidget
{
    Q_OBJECT
public:
    explicit MarqueeLabel(QWidget *parent = nullptr);

    QString text() const { return m_text; }
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);
    void setTimings(const MarqueeLabelTimings &timings);

    qreal scrollOffset() const { return m_offset; }
    qreal gap() const { return m_gap; }
    bool isScrolling() const { return m_timer.isActive(); }
    int textWidth() const;

    // As wide as the text needs; it may be given less, and then scrolls.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public slots:
    // Setting the text it already shows keeps the scroll position, so
    // periodic refreshes do not make it jump back.
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool fits() const;
    void updateTimer();
    void tick();

    QString m_text;
    Qt::Alignment m_alignment = Qt::AlignRight | Qt::AlignVCenter;
    qreal m_offset = 0.0;
    const qreal m_gap = 32.0;
    MarqueeLabelTimings m_timings;
    QTimer m_timer;
};
