/*
 * Builds the wizard's first page and hosts the later ones as full-size children stacked over it.
 * The constructor settles the language, builds the welcome content, creates the download manager
 * and the install flow, and then the pages that share that flow. Moving forward shows and raises
 * the next page; moving back hides the top one, so the page below appears as it was left.
 * connectNavigation() ties the pages' signals to the flow calls, whose order matters because each
 * step uses what the one before it set up.
 */
#include "ui/wizard/welcomepage.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "net/downloadmanager.h"
#include "ui/languagewidgets.h"
#include "ui/roundedwindowshape.h"
#include "ui/wizard/devicechangepage.h"
#include "ui/wizard/downloadprogresspage.h"
#include "ui/wizard/installconfirmpage.h"
#include "ui/wizard/windowdragarea.h"
#include "ui/wizard/wizardpageframe.h"
#include "ui/wizard/centeredcombobox.h"
#include "ui/wizard/startbutton.h"
#include "ui/wizard/welcomesideimagepanel.h"
#include "wizard/installflow.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// Shared by all pages of the process: the first one loads the translations and picks the preferred
// language, and a later one keeps the language then in use.
bool g_translationsLoaded = false;

// Builds one row with a fixed 48-pixel icon on the left and a title over a wrapping description on
// the right. The stretches above and below the texts keep them centred against the icon when the
// row is taller than they are. The row belongs to parent; the caller adds it to a layout.
QWidget *createFeatureRow(QWidget *parent, const QString &icon, const QString &titleKey, const QString &title,
                          const QString &descKey, const QString &desc)
{
    auto *row = new QWidget(parent);
    row->setMinimumHeight(64);
    // The gaps around the rows give way; a row keeps what its texts need.
    row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    auto *iconLabel = new QLabel(row);
    iconLabel->setObjectName(QStringLiteral("featureIcon"));
    iconLabel->setFixedSize(48, 48);
    iconLabel->setPixmap(roundFeatureIcon(icon, qMax<qreal>(1.0, parent->devicePixelRatioF())));
    layout->addWidget(iconLabel, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(7);
    const QString style = QStringLiteral("color: #20242b; background: transparent;");
    texts->addStretch();
    texts->addWidget(createTranslatedLabel(row, titleKey, title, 16, 63, style));
    QLabel *description = createTranslatedLabel(row, descKey, desc, 14, 50, style);
    description->setWordWrap(true);
    texts->addWidget(description);
    texts->addStretch();
    layout->addLayout(texts, 1);
    return row;
}

} // namespace

// Renders the SVG to an image, takes a square from its middle that is 76 percent of the shorter
// side, and draws that square through a circular clip. The result measures 48 by 48 logical pixels
// at the given pixel ratio and is transparent outside the circle.
QPixmap roundFeatureIcon(const QString &svgResource, qreal devicePixelRatio)
{
    QSvgRenderer renderer(svgResource);
    // An SVG that could not be loaded has no valid default size; the 256-pixel fallback keeps the
    // arithmetic below sound, and the result is then simply transparent.
    const QSize sourceSize = renderer.defaultSize().isValid() ? renderer.defaultSize() : QSize(256, 256);
    // Render the source large enough that the crop is never scaled up.
    const qreal scale = qMax<qreal>(1.0, 48.0 * devicePixelRatio / (0.76 * qMin(sourceSize.width(), sourceSize.height())));
    // A 24-pixel source at ratio 2 gets a scale of 96 / 18.24, about 5.26, so the image is 126
    // pixels wide and its crop about 96, matching the physical size of the result. A 256-pixel
    // source at ratio 1 would need less than 1 and keeps its own size.
    QImage source((QSizeF(sourceSize) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    source.fill(Qt::transparent);
    {
        // This painter lives in its own block so that it has finished with the image before the
        // image is read below.
        QPainter painter(&source);
        renderer.render(&painter);
    }
    const qreal side = 0.76 * qMin(source.width(), source.height());
    // The square sits slightly above the centre, by 2 percent of the height: for a 256-pixel image
    // it starts at x 30.72 and y 25.6.
    const QRectF crop((source.width() - side) / 2.0, (source.height() - side) / 2.0 - 0.02 * source.height(), side,
                      side);

    QPixmap result(QSize(48, 48) * devicePixelRatio);
    // Once the ratio is set, painting uses logical coordinates, so the 48-pixel circle and target
    // below fill the pixmap at any ratio.
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, 48, 48));
    painter.setClipPath(circle);
    painter.drawImage(QRectF(0, 0, 48, 48), source, crop);
    return result;
}

WelcomePage::WelcomePage(QWidget *parent)
    : QWidget(parent)
{
    // This has to come before any widget is built, because buildWelcomeContent() reads the current
    // language to preselect the combo box.
    if (!g_translationsLoaded) {
        g_translationsLoaded = true;
        LanguageUtilities::instance()->loadTranslations();
        LanguageUtilities::instance()->setCurrentLanguage(preferredWizardLanguage());
    }
    setObjectName(QStringLiteral("welcomePage"));
    setFont(uiFont(14, 50));
    setFixedSize(1136, 780);
    // A QWidget subclass paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    setWindowTitle(ProductProfile::productDisplayName());
    // Without a parent the page is its own window. It then drops the system frame, which the drag
    // areas and title-bar buttons replace, and turns translucent so that the area outside the
    // card's rounded corners is not filled. Inside a parent it stays an ordinary child.
    if (!parent) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        setAttribute(Qt::WA_TranslucentBackground, true);
        RoundedWindowShape::install(this, 16);
    }
    buildWelcomeContent();

    // The order follows the dependencies: the flow takes the manager, which is set up first, and
    // the confirmation and download pages take the flow. Both pages must get the same flow, since
    // one prepares the job that the other follows.
    m_manager = new DownloadManager(this);
    useResourceArchiveJobs(m_manager);
    m_flow = new InstallFlow(m_manager, InstallContentSources::fromProductProfile(), this);
    m_devicePage = new DeviceChangePage(this);
    m_confirmPage = new InstallConfirmPage(m_flow, this);
    m_downloadPage = new DownloadProgressPage(m_flow, this);
    for (QWidget *page : {static_cast<QWidget *>(m_devicePage), static_cast<QWidget *>(m_confirmPage),
                          static_cast<QWidget *>(m_downloadPage)}) {
        // These pages are in no layout. One call is enough because setFixedSize() has already
        // given the page its full 1136 by 780 and the size does not change later.
        page->setGeometry(rect());
        // Children that are not hidden explicitly would appear together with their parent and
        // cover the welcome content.
        page->hide();
    }
    // Needs the three pages and the flow to exist, so it comes last.
    connectNavigation();
}

void WelcomePage::buildWelcomeContent()
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("welcomeCard"));
    // The selector names this one frame, so the rule does not spread to frames nested in the card.
    card->setStyleSheet(QStringLiteral("QFrame#welcomeCard { background: white; border-radius: 16px; }"));
    outer->addWidget(card);
    auto *cardLayout = new QHBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    auto *side = new WelcomeSideImagePanel(card);
    auto *sideDrag = new WindowDragArea(side);
    // Placed by hand over the top of the side image, at the same height as the title bar on the
    // right, so that the window can be dragged along its whole upper edge.
    sideDrag->setGeometry(0, 0, 493, 36);
    cardLayout->addWidget(side);

    auto *right = new QFrame(card);
    right->setObjectName(QStringLiteral("rightPanel"));
    // Only the right corners are rounded, with the card's own radius; square ones would paint
    // white over the card's rounded corners.
    right->setStyleSheet(QStringLiteral("QFrame#rightPanel { background: white; border-top-right-radius: 16px;"
                                        " border-bottom-right-radius: 16px; }"));
    cardLayout->addWidget(right, 1);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);

    auto *titleBar = new WindowDragArea(right);
    titleBar->setFixedHeight(36);
    auto *bar = new QHBoxLayout(titleBar);
    bar->setContentsMargins(0, 6, 13, 0);
    bar->setSpacing(2);
    bar->addStretch();
    m_languageCombo = new CenteredComboBox(titleBar);
    m_languageCombo->setObjectName(QStringLiteral("languageComboBox"));
    m_languageCombo->setFixedSize(150, 30);
    m_languageCombo->setCursor(Qt::PointingHandCursor);
    m_languageCombo->setFocusPolicy(Qt::NoFocus);
    m_languageCombo->setFont(uiFont(12, 63));
    m_languageCombo->setStyleSheet(QStringLiteral(
        "QComboBox { background: white; color: #111827; border: 1px solid #d4dae6; border-radius: 8px; "
        "padding: 0 10px; }QComboBox:hover { border: 1px solid #0d45c0; }QComboBox::drop-down { border: none; "
        "width: 0px; }QComboBox::down-arrow { image: none; width: 0px; height: 0px; }QComboBox QAbstractItemView "
        "{ background: white; color: #111827; border: 1px solid #d4dae6; selection-background-color: #edf4ff; "
        "selection-color: #0d45c0; outline: none; }") + CenteredComboBox::listPopupRule());
    const QString current = LanguageUtilities::instance()->currentLanguage();
    for (const SupportedLanguage &language : supportedLanguages()) {
        // The language code travels as item data, so the handler does not depend on the displayed
        // name. If no code equals the current one, the combo box stays on its first entry.
        m_languageCombo->addItem(language.nativeName, language.code);
        if (language.code == current)
            m_languageCombo->setCurrentIndex(m_languageCombo->count() - 1);
    }
    bar->addWidget(m_languageCombo, 0, Qt::AlignVCenter);
    bar->addSpacing(14);
    // The same title-bar buttons as the later pages.
    auto makeButton = [titleBar](const QString &text, bool close) {
        auto *button = new QPushButton(text, titleBar);
        button->setFixedSize(25, 24);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        button->setFont(uiFont(15, 50));
        button->setStyleSheet(close ? QStringLiteral(
                                          "QPushButton { border: none; background: transparent; color: #11151b; }"
                                          "QPushButton:hover { background: #e81123; color: white; border-radius: 4px; }"
                                          "QPushButton:pressed { background: #c50f1f; color: white; }")
                                    : QStringLiteral(
                                          "QPushButton { border: none; background: transparent; color: #11151b; }"
                                          "QPushButton:hover { background: #edf0f5; border-radius: 4px; }"
                                          "QPushButton:pressed { background: #dfe4ec; }"));
        return button;
    };
    QPushButton *minimise = makeButton(QStringLiteral("−"), false);
    minimise->setObjectName(QStringLiteral("welcomeMinimiseButton"));
    QPushButton *close = makeButton(QStringLiteral("×"), true);
    close->setObjectName(QStringLiteral("welcomeCloseButton"));
    bar->addWidget(minimise, 0, Qt::AlignVCenter);
    bar->addWidget(close, 0, Qt::AlignVCenter);
    connect(minimise, &QPushButton::clicked, this, &QWidget::showMinimized);
    // Closing through QWidget::close rather than quitting sends a close event, and so runs the
    // cleanup in closeEvent().
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    rightLayout->addWidget(titleBar);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(64, 67, 48, 46);
    content->setSpacing(0);
    // The gaps give way first when a translation needs more lines than the
    // Chinese text, so no text is squeezed.
    const auto gap = [content](int height) {
        content->addSpacerItem(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Preferred));
    };
    QLabel *title = createTranslatedLabel(right, QStringLiteral("Widget_WelcomeTitle"),
                                          QStringLiteral("欢迎使用 %1 下载器"), 32, 75,
                                          QStringLiteral("color: #242a31; background: transparent;"),
                                          ProductProfile::productDisplayName());
    title->setWordWrap(true);
    content->addWidget(title);
    gap(20);
    QLabel *subtitle = createTranslatedLabel(right, QStringLiteral("Widget_WelcomeSubtitle"),
                                             QStringLiteral("本向导将帮助您下载并安装适用于您设备型号的驱动、软件和资源包。"),
                                             16, 63, QStringLiteral("color: #242a31; background: transparent;"));
    subtitle->setWordWrap(true);
    content->addWidget(subtitle);
    gap(39);
    struct Feature { QString icon; const char *titleKey; QString title; const char *descKey; QString desc; };
    const Feature features[] = {
        {QStringLiteral(":/wizard/feature-download.svg"), "Widget_FeatureAutoTitle", QStringLiteral("自动识别与适配"),
         "Widget_FeatureAutoDesc", QStringLiteral("智能识别设备型号，下载最合适的内容")},
        {QStringLiteral(":/wizard/feature-settings.svg"), "Widget_FeatureOneClickTitle",
         QStringLiteral("一键下载与安装"), "Widget_FeatureOneClickDesc",
         QStringLiteral("自动下载并安装所需的驱动、软件和资源")},
        {QStringLiteral(":/wizard/feature-shield.svg"), "Widget_FeatureSafeTitle", QStringLiteral("安全可靠"),
         "Widget_FeatureSafeDesc", QStringLiteral("官方资源，安全无毒，稳定可靠")},
        {QStringLiteral(":/wizard/feature-support.svg"), "Widget_FeatureSupportTitle", QStringLiteral("专业支持"),
         "Widget_FeatureSupportDesc", QStringLiteral("遇到问题？我们的客服团队随时为您提供帮助")},
    };
    bool first = true;
    for (const Feature &feature : features) {
        // Adds a gap between rows but not before the first, so four rows get three gaps.
        if (!first)
            gap(20);
        first = false;
        content->addWidget(createFeatureRow(right, feature.icon, QLatin1String(feature.titleKey), feature.title,
                                            QLatin1String(feature.descKey), feature.desc));
    }
    gap(36);
    auto *start = new StartButton(right);
    start->setObjectName(QStringLiteral("welcomeStartButton"));
    start->setFixedSize(400, 48);
    start->setFlat(true);
    start->setCursor(Qt::PointingHandCursor);
    setButtonText(start, QStringLiteral("Widget_StartUsing"), QStringLiteral("开始使用"));
    content->addWidget(start, 0, Qt::AlignLeft);
    // Takes up spare height at the bottom, which keeps the button right below the rows.
    content->addStretch();
    rightLayout->addLayout(content, 1);
    // The lambda reads m_devicePage at the time of the click, so it can be connected here although
    // the constructor creates that page later. Slots connected directly to startRequested() run
    // before the device page appears.
    connect(start, &QPushButton::clicked, this, [this] {
        emit startRequested();
        showPage(m_devicePage);
    });
    // Connected only after the list is filled and the current language selected; earlier, those
    // index changes would already have called changeLanguage().
    connect(m_languageCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        changeLanguage(m_languageCombo->itemData(index).toString(), this);
    });
}

void WelcomePage::showPage(QWidget *page)
{
    page->show();
    // Showing alone does not change the stacking order, so a page lying under a sibling would stay
    // covered without this.
    page->raise();
}

// Treats the pages as a stack. A page left by moving forward is not hidden, only covered, so going
// back needs no rebuilding.
void WelcomePage::connectNavigation()
{
    // Hiding the device page is enough to return, as the welcome content lies directly beneath it.
    connect(m_devicePage, &DeviceChangePage::backRequested, m_devicePage, &QWidget::hide);
    connect(m_devicePage, &DeviceChangePage::nextRequested, this, [this] {
        // Runs on every Next click, so a selection changed after going back is picked up again.
        // The devices must be set before rebuildDeviceChips(), which shows the flow's devices and
        // would otherwise show the previous choice. The page is raised last, when its chips are
        // already up to date.
        m_flow->refreshInstalledState();
        m_flow->setDevices(m_devicePage->resolveResourceDevices());
        m_confirmPage->rebuildDeviceChips();
        m_flow->loadInstallContent();
        showPage(m_confirmPage);
    });
    connect(m_confirmPage, &InstallConfirmPage::backRequested, this, [this] {
        m_confirmPage->hide();
        // The device page was never hidden on the way forward, so raising it is sufficient.
        m_devicePage->raise();
    });
    connect(m_confirmPage, &InstallConfirmPage::nextRequested, this, [this] {
        // The job is configured before its page is shown and started last, so the download page is
        // already on top, and direct listeners of installRequested() have run, when the job
        // begins.
        m_flow->configurePreparedJob();
        showPage(m_downloadPage);
        emit installRequested();
        m_flow->startJob();
    });
    // Serves both back and cancel. It only switches pages and makes no call on the flow.
    const auto backToConfirmation = [this] {
        m_downloadPage->hide();
        m_confirmPage->raise();
    };
    connect(m_downloadPage, &DownloadProgressPage::backRequested, this, backToConfirmation);
    connect(m_downloadPage, &DownloadProgressPage::cancelRequested, this, backToConfirmation);
}

void WelcomePage::closeEvent(QCloseEvent *event)
{
    // Runs for the page's own close button and for a close request from the system alike, as both
    // arrive as a close event. The flow is created in the constructor, so the pointer is set by
    // then.
    m_flow->partialDownloadCleanup();
    QWidget::closeEvent(event);
}
