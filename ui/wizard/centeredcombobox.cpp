#include "ui/wizard/centeredcombobox.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

CenteredComboBox::CenteredComboBox(QWidget *parent)
    : QComboBox(parent)
{
}

void CenteredComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText.clear();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);

    painter.setPen(QColor(17, 24, 39));
    painter.setFont(font());
    painter.drawText(rect().adjusted(10, 0, -10, 0), Qt::AlignCenter, currentText());
}
