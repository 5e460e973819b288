#pragma once

#include <QLabel>

// A word-wrapped label for texts of any length: it shows at most maxLines
// lines, the last one elided, and then carries the whole text in its tooltip.
class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(QWidget *parent = nullptr, int maxLines = 2);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }
    bool isElided() const { return m_elided; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    QString m_fullText;
    int m_maxLines;
    bool m_elided = false;
};

// The lines text takes at width in font, cut to maxLines with the last one
// elided at the right; elided tells whether anything was left out.
QString elideToLines(const QString &text, const QFont &font, int width, int maxLines, bool *elided = nullptr);
