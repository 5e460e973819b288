/*
 * Lays out one 58-pixel task row of icon, title, detail text and state mark, and maps a numeric
 * state to what the last two show. The row keeps no state itself: setState passes it to the
 * indicator, and state() reads it back from there. Default texts fill the detail when the caller
 * gives none.
 */
#include "ui/wizard/downloadtaskrow.h"

#include "ui/languagewidgets.h"
#include "ui/wizard/wizardpageframe.h"
#include "ui/wizard/installcontenticon.h"
#include "ui/wizard/taskstateindicator.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

namespace {

// The detail grows past its 210 pixels for longer translations, up to this.
const int kDetailMaximumWidth = 420;
// A longer detail is cut here, leaving the row's title the rest.
const int kDetailElideWidth = 340;

} // namespace

DownloadTaskRow::DownloadTaskRow(int kind, const QString &titleKey, const QString &title, const QVariant &titleArg,
                                 QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(58);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 0);
    layout->setSpacing(12);
    layout->addWidget(new InstallContentIcon(kind, this));
    // The title alone has a stretch factor, so it gives up width first when the detail grows.
    layout->addWidget(createTranslatedLabel(this, titleKey, title, 13, 63,
                                            QStringLiteral("color: #20242b; background: transparent;"), titleArg),
                      1);
    m_detail = new QLabel(this);
    m_detail->setObjectName(QStringLiteral("taskDetailLabel"));
    m_detail->setMinimumWidth(210);
    m_detail->setMaximumWidth(kDetailMaximumWidth);
    m_detail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_detail->setFont(uiFont(12, 50));
    m_detail->setStyleSheet(QStringLiteral("color: #20242b; background: transparent;"));
    layout->addWidget(m_detail);
    m_indicator = new TaskStateIndicator(this);
    layout->addWidget(m_indicator);
    // Has to stay last, because setState writes to both the detail label and the indicator.
    setState(TaskRowState::Waiting);
}

void DownloadTaskRow::setState(int state, const QString &detailKey, const QString &detail, const QVariant &arg)
{
    m_indicator->setState(state);
    // Drops the tooltip of an earlier long reason, which would otherwise survive into the next
    // state.
    m_detail->setToolTip(QString());
    if (!detail.isEmpty()) {
        setStatusText(m_detail, detailKey, detail, arg);
        // A failure reason can be long: one line, cut, the whole of it in the tooltip.
        const QString shown = m_detail->text();
        // Measures what the label now holds, not the raw detail, since arg or a translation can
        // change its length. A text 500 pixels wide is cut to 340 and gets a tooltip; one of 300
        // stays whole.
        const QFontMetrics metrics(m_detail->font());
        if (metrics.horizontalAdvance(shown) > kDetailElideWidth) {
            m_detail->setToolTip(shown);
            m_detail->setText(metrics.elidedText(shown, Qt::ElideRight, kDetailElideWidth));
        }
        return;
    }
    switch (state) {
    case TaskRowState::Paused:
        setStatusText(m_detail, QStringLiteral("Widget_Status_Paused"), QStringLiteral("已暂停"));
        break;
    case TaskRowState::Complete:
        setStatusText(m_detail, QStringLiteral("Widget_Status_Complete"), QStringLiteral("已完成"));
        break;
    case TaskRowState::Failed:
        setStatusText(m_detail, QStringLiteral("Widget_Status_DownloadFailed"), QStringLiteral("下载失败"));
        break;
    // Downloading without a detail also lands here and reads as waiting, so callers pass its
    // progress text.
    default:
        setStatusText(m_detail, QStringLiteral("Widget_Status_Waiting"), QStringLiteral("等待中"));
        break;
    }
}

int DownloadTaskRow::state() const
{
    return m_indicator->state();
}

QString DownloadTaskRow::detailText() const
{
    return m_detail->text();
}
