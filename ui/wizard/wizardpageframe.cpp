/*
 * Builds the parts the wizard's pages have in common and hands them back as pointers for the
 * caller to fill and update. buildWizardPageFrame lays out the sidebar and the main panel with the
 * helpers above it, and leaves the body and the button row empty. Status line and step circles can
 * be changed later through setStatusText and setStepActive. The widgets belong to their Qt
 * parents, so the returned pointers are valid only while the page lives.
 */
#include "ui/wizard/wizardpageframe.h"

#include "app/languageutilities.h"
#include "ui/elidedlabel.h"
#include "ui/languagewidgets.h"
#include "ui/textfitbutton.h"
#include "ui/wizard/windowdragarea.h"
#include "ui/wizard/brandlogowidget.h"
#include "ui/wizard/helpbutton.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The 15px radius is half of the 30 x 30 label in createStepRow, which makes it a circle; change
// both together.
const QString kActiveStepStyle = QStringLiteral("background: #0d45c0; color: white; border-radius: 15px;");
const QString kInactiveStepStyle = QStringLiteral("background: white; color: #0d45c0; border-radius: 15px;");

QPushButton *createTitleBarButton(QWidget *parent, const QString &text, bool close)
{
    auto *button = new QPushButton(text, parent);
    button->setFixedSize(25, 24);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(uiFont(15, 50));
    button->setFocusPolicy(Qt::NoFocus);
    if (close)
        button->setStyleSheet(QStringLiteral(
            "QPushButton { border: none; background: transparent; color: #11151b; }"
            "QPushButton:hover { background: #e81123; color: white; border-radius: 4px; }"
            "QPushButton:pressed { background: #c50f1f; color: white; }"));
    else
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: #11151b; }"
                                             "QPushButton:hover { background: #edf0f5; border-radius: 4px; }"
                                             "QPushButton:pressed { background: #dfe4ec; }"));
    return button;
}

QWidget *createConnector(QWidget *parent)
{
    auto *piece = new QWidget(parent);
    piece->setFixedHeight(25);
    auto *layout = new QHBoxLayout(piece);
    // The 2 pixel line starts at x = 14, so its middle is at 15, under the middle of the 30 pixel
    // step circle.
    layout->setContentsMargins(14, 0, 0, 0);
    auto *line = new QFrame(piece);
    line->setFixedWidth(2);
    line->setStyleSheet(QStringLiteral("background: #316ce0; border: none;"));
    layout->addWidget(line);
    layout->addStretch();
    return piece;
}

} // namespace

QLabel *createTranslatedLabel(QWidget *parent, const QString &key, const QString &defaultText, int pixelSize,
                              int weight, const QString &styleSheet, const QVariant &arg)
{
    auto *label = new QLabel(parent);
    label->setFont(uiFont(pixelSize, weight));
    if (!styleSheet.isEmpty())
        label->setStyleSheet(styleSheet);
    setTranslatedText(label, key, defaultText, arg);
    return label;
}

// The text shown now and the mark carry the same key and default. To give the button another text
// later, call this again instead of setText, which would leave the old key on it.
void setButtonText(QPushButton *button, const QString &key, const QString &defaultText)
{
    button->setText(LanguageUtilities::instance()->text(key, defaultText));
    markTranslatable(button, key, defaultText);
}

QPushButton *createBottomButton(QWidget *parent, const QString &key, const QString &defaultText, bool primary,
                                int width, const QString &objectName)
{
    auto *button = new TextFitButton(parent);
    if (!objectName.isEmpty())
        button->setObjectName(objectName);
    // Only a minimum, so the layout can give a longer translation more room.
    button->setMinimumWidth(width);
    button->setFixedHeight(44);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(uiFont(15, 63));
    setBottomButtonPrimary(button, primary);
    setButtonText(button, key, defaultText);
    return button;
}

// Replaces the whole style sheet, so a button can change its look at any time without rules left
// over from the other one. Any other style sheet set on the button is lost.
void setBottomButtonPrimary(QPushButton *button, bool primary)
{
    if (primary)
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: #0d3dbd; color: white; border: none; border-radius: 9px; }"
            "QPushButton:hover { background: #164bcf; }QPushButton:pressed { background: #0a329d; }"
            "QPushButton:disabled { background: #dfe5f1; color: white; }"));
    else
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: white; color: #111827; border: 1px solid #111827; border-radius: 9px; }"
            "QPushButton:hover { background: #f2f5fb; }QPushButton:pressed { background: #e5eaf2; }"));
}

ElidedLabel *createStatusLabel(QWidget *parent, const QString &objectName)
{
    auto *label = new ElidedLabel(parent, 2);
    label->setObjectName(objectName);
    // The fixed height keeps the buttons below in place when the text grows from one line to two.
    label->setFixedHeight(48);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(18, 0, 12, 0);
    label->setFont(uiFont(12, 63));
    label->setStyleSheet(QStringLiteral(
        "background: #f8faff; color: #0d45c0; border: 1px solid #0d45c0; border-radius: 9px;"));
    return label;
}

void setStatusText(QLabel *status, const QString &key, const QString &defaultText, const QVariant &arg)
{
    if (!status)
        return;
    if (key.isEmpty()) {
        // Texts without a key stay as they are through a language change.
        markTranslatable(status, QString(), QString());
        // An invalid QVariant removes the property, so no argument of an earlier text stays on the
        // label.
        status->setProperty("translationArg", QVariant());
        const QString text = fillTranslationArg(defaultText, arg);
        // QLabel::setText is not virtual: called through a QLabel pointer it would bypass
        // ElidedLabel and the full text it keeps. Hence the cast; plain labels take the other
        // branch.
        if (auto *elided = dynamic_cast<ElidedLabel *>(status))
            elided->setFullText(text);
        else
            status->setText(text);
        return;
    }
    setTranslatedText(status, key, defaultText, arg);
}

QString statusFullText(const QLabel *status)
{
    if (!status)
        return QString();
    if (auto *elided = dynamic_cast<const ElidedLabel *>(status))
        return elided->fullText();
    return status->text();
}

// Keeps look and state together: the style shows the step, and the stepActive property records it
// for isStepActive. Setting the style alone would leave isStepActive with the old answer.
void setStepActive(QLabel *numberLabel, bool active)
{
    if (!numberLabel)
        return;
    numberLabel->setStyleSheet(active ? kActiveStepStyle : kInactiveStepStyle);
    numberLabel->setProperty("stepActive", active);
}

// A null label, or one that never went through setStepActive, counts as inactive, since a missing
// property reads as false.
bool isStepActive(const QLabel *numberLabel)
{
    return numberLabel && numberLabel->property("stepActive").toBool();
}

// Puts the circle on the left and the title above the description on its right. numberLabel may be
// null; otherwise it receives the circle, which the row still owns, so that setStepActive can
// switch it later.
QWidget *createStepRow(QWidget *parent, int number, const QString &titleKey, const QString &title,
                       const QString &descriptionKey, const QString &description, bool active,
                       QLabel **numberLabel)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto *circle = new QLabel(QString::number(number), row);
    circle->setObjectName(QStringLiteral("stepNumberLabel"));
    circle->setFixedSize(30, 30);
    circle->setAlignment(Qt::AlignCenter);
    circle->setFont(uiFont(14, 75));
    setStepActive(circle, active);
    // Top alignment keeps the circle beside the first line when the texts wrap.
    layout->addWidget(circle, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    const QString style = QStringLiteral("color: #172033; background: transparent;");
    // Translated titles may be longer than the sidebar is wide: wrap, never cut.
    QLabel *titleLabel = createTranslatedLabel(row, titleKey, title, 14, 63, style);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    QLabel *descriptionLabel = createTranslatedLabel(row, descriptionKey, description, 11, 63, style);
    descriptionLabel->setWordWrap(true);
    texts->addWidget(descriptionLabel);
    // The texts take what is left: the sidebar's 248 less the margins of 28 and 24 is 196, and
    // less the 30 pixel circle and the spacing of 14 it is 152.
    layout->addLayout(texts, 1);
    if (numberLabel)
        *numberLabel = circle;
    return row;
}

// Needs a page that has no layout yet, because Qt does not install a second one; call it once per
// page. The sidebar takes 248 of the 1136 pixels and the main panel the other 888, of which its
// margins of 28 and 20 leave 840 for the body. An activeStep outside 1 to 4 highlights no step.
WizardPageFrame buildWizardPageFrame(QWidget *page, const QString &prefix, int activeStep,
                                     const QString &titleKey, const QString &title,
                                     const QString &subtitleKey, const QString &subtitle)
{
    WizardPageFrame frame;
    page->setFixedSize(1136, 780);
    // A plain QWidget subclass paints a style sheet background only with this attribute.
    page->setAttribute(Qt::WA_StyledBackground, true);
    page->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    // Sidebar.
    frame.sidebar = new QFrame(page);
    // The name has to be set before the style sheet, which selects by it: with the prefix "device"
    // the rule is for QFrame#deviceSidebar. A rule for QFrame alone would also reach the labels
    // inside, because QLabel is a QFrame.
    frame.sidebar->setObjectName(prefix + QStringLiteral("Sidebar"));
    frame.sidebar->setFixedWidth(248);
    frame.sidebar->setStyleSheet(QStringLiteral("QFrame#%1 { background: #f7f9fd; border-top-left-radius: 16px;"
                                                " border-bottom-left-radius: 16px; }")
                                     .arg(frame.sidebar->objectName()));
    auto *side = new QVBoxLayout(frame.sidebar);
    side->setContentsMargins(28, 39, 24, 30);
    side->setSpacing(0);
    side->addWidget(new BrandLogoWidget(frame.sidebar));
    side->addSpacing(14);
    QLabel *productTitle = createTranslatedLabel(frame.sidebar, QStringLiteral("Widget_ProductTitle"),
                                                 QStringLiteral("设备下载器"), 20, 75,
                                                 QStringLiteral("color: #111827; background: transparent;"));
    // Windows draws the bold title wider than the sidebar in some languages
    // (it emboldens the single face by widening every glyph): a second line.
    productTitle->setWordWrap(true);
    side->addWidget(productTitle);
    side->addSpacing(4);
    side->addWidget(createTranslatedLabel(frame.sidebar, QStringLiteral("Widget_Version"), QStringLiteral("版本%1"),
                                          12, 63, QStringLiteral("color: #5b6372; background: transparent;"),
                                          QStringLiteral("2026.07.09.08")));
    side->addSpacing(48);
    struct Step { const char *titleKey; QString title; const char *descKey; QString desc; };
    const Step steps[4] = {
        {"Widget_Step_SelectDevice", QStringLiteral("选择设备型号"), "Widget_Step_SelectDeviceDesc",
         QStringLiteral("请选择您的设备型号")},
        {"Widget_Step_ConfirmInstall", QStringLiteral("确认安装内容"), "Widget_Step_ConfirmInstallDesc",
         QStringLiteral("确认将要下载和安装的内容")},
        {"Widget_Step_DownloadInstall", QStringLiteral("下载并安装"), "Widget_Step_DownloadInstallDesc",
         QStringLiteral("正在下载并安装所选内容")},
        {"Widget_Step_Complete", QStringLiteral("安装完成"), "Widget_Step_CompleteDesc",
         QStringLiteral("安装已完成")},
    };
    // Row i shows the number i + 1, so activeStep 2 highlights the row with i = 1. A connector
    // comes before each row but the first, three in all. stepNumbers in the header needs as many
    // entries as there are steps.
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            side->addWidget(createConnector(frame.sidebar));
        side->addWidget(createStepRow(frame.sidebar, i + 1, QLatin1String(steps[i].titleKey), steps[i].title,
                                      QLatin1String(steps[i].descKey), steps[i].desc, i + 1 == activeStep,
                                      &frame.stepNumbers[i]));
    }
    side->addStretch();
    side->addWidget(createHelpButton(frame.sidebar), 0, Qt::AlignHCenter);
    // This strip is placed by hand, outside the layout, and raised above its siblings. It ends at
    // y = 36, short of the layout's top margin of 39, so it covers none of the sidebar's contents.
    // With the title bar of the same height it lets the user drag the window along the page's
    // whole top edge, except on the two buttons.
    auto *sideDrag = new WindowDragArea(frame.sidebar);
    sideDrag->setGeometry(0, 0, 248, 36);
    sideDrag->raise();
    pageLayout->addWidget(frame.sidebar);

    // Main panel.
    frame.mainPanel = new QFrame(page);
    frame.mainPanel->setObjectName(prefix + QStringLiteral("MainPanel"));
    frame.mainPanel->setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border-top-right-radius: 16px;"
                                                  " border-bottom-right-radius: 16px; }")
                                       .arg(frame.mainPanel->objectName()));
    auto *main = new QVBoxLayout(frame.mainPanel);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);
    auto *titleBar = new WindowDragArea(frame.mainPanel);
    titleBar->setFixedHeight(36);
    auto *bar = new QHBoxLayout(titleBar);
    bar->setContentsMargins(0, 8, 13, 0);
    bar->setSpacing(2);
    bar->addStretch();
    frame.minimiseButton = createTitleBarButton(titleBar, QStringLiteral("−"), false);
    frame.minimiseButton->setObjectName(prefix + QStringLiteral("MinimiseButton"));
    frame.closeButton = createTitleBarButton(titleBar, QStringLiteral("×"), true);
    frame.closeButton->setObjectName(prefix + QStringLiteral("CloseButton"));
    bar->addWidget(frame.minimiseButton);
    bar->addWidget(frame.closeButton);
    // window() is asked at the click, so the page may be placed in its window after this call.
    // With page as the context, Qt drops the connection when the page is destroyed.
    QObject::connect(frame.minimiseButton, &QPushButton::clicked, page, [page] { page->window()->showMinimized(); });
    // close() sends a close event first, so the window's closeEvent can still refuse.
    QObject::connect(frame.closeButton, &QPushButton::clicked, page, [page] { page->window()->close(); });
    main->addWidget(titleBar);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(28, 0, 20, 26);
    content->setSpacing(0);
    frame.title = createTranslatedLabel(frame.mainPanel, titleKey, title, 29, 75,
                                        QStringLiteral("color: #111827; background: transparent;"));
    content->addWidget(frame.title);
    content->addSpacing(6);
    content->addWidget(createTranslatedLabel(frame.mainPanel, subtitleKey, subtitle, 13, 50,
                                             QStringLiteral("color: #4b5261; background: transparent;")));
    content->addSpacing(14);
    frame.body = new QVBoxLayout;
    frame.body->setContentsMargins(0, 0, 0, 0);
    frame.body->setSpacing(0);
    content->addLayout(frame.body);
    // Takes the spare height, so the status line and the buttons stay at the bottom however little
    // the body holds.
    content->addStretch();
    // The default object name is the same for each page built here, so search for the label from
    // its own page.
    frame.status = createStatusLabel(frame.mainPanel);
    content->addWidget(frame.status);
    content->addSpacing(16);
    frame.buttons = new QHBoxLayout;
    frame.buttons->setContentsMargins(0, 0, 0, 0);
    frame.buttons->setSpacing(0);
    content->addLayout(frame.buttons);
    main->addLayout(content, 1);
    pageLayout->addWidget(frame.mainPanel, 1);
    return frame;
}
