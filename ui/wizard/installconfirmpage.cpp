/*
 * Builds the wizard page that lists the chosen devices and the content to install, lets the user
 * pick a folder, and reports how the preparation goes. The install flow holds the data: its
 * signals drive the status line, the Next button and the path field, while the page passes a
 * chosen folder back to it. The constructor builds the widgets, connects the signals, settles the
 * folder and only then starts the core software check. Previous and Next are merely passed on as
 * signals, so the owner of the page does the switching.
 */
#include "ui/wizard/installconfirmpage.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "ui/languagewidgets.h"
#include "ui/failurereason.h"
#include "ui/textfitbutton.h"
#include "ui/wizard/devicechips.h"
#include "wizard/installedproduct.h"
#include "wizard/installfolder.h"
#include "ui/wizard/installcontenticon.h"
#include "ui/wizard/marqueelabel.h"

#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QFrame *createDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #a6a9af; border: none;"));
    return line;
}

// Makes one line of the content list. A valid arg fills the %1 of the text, as the product name
// does for the core software; an invalid QVariant means the text has no placeholder.
QWidget *createContentRow(QWidget *parent, int kind, const QString &key, const QString &text, const QVariant &arg)
{
    auto *row = new QWidget(parent);
    row->setFixedHeight(58);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 0, 20, 0);
    layout->setSpacing(12);
    layout->addWidget(new InstallContentIcon(kind, row));
    // At least the designed 180 pixels, and the rest of the row when the
    // translation needs it; only a name longer than the row scrolls.
    auto *label = new MarqueeLabel(row);
    label->setObjectName(QStringLiteral("installContentLabel"));
    label->setFont(uiFont(13, 63));
    label->setStyleSheet(QStringLiteral("color: #20242b; background: transparent;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMinimumWidth(180);
    markTranslatable(label, key, text);
    // The argument is kept on the label beside its key, because the finished text no longer shows
    // where %1 was.
    if (arg.isValid())
        label->setProperty("translationArg", arg);
    const QString shown = LanguageUtilities::instance()->text(key, text);
    // Calling arg() on a text without a placeholder would make Qt print a warning, hence the
    // check.
    label->setText(arg.isValid() ? shown.arg(arg.toString()) : shown);
    layout->addWidget(label, 1);
    return row;
}

} // namespace

InstallConfirmPage::InstallConfirmPage(InstallFlow *flow, QWidget *parent)
    : QWidget(parent)
    , m_flow(flow)
{
    // The default chooser is the system's folder dialog, which returns an empty string when
    // cancelled. DontResolveSymlinks keeps a linked folder under the path the user picked.
    m_folderChooser = [](QWidget *owner, const QString &title, const QString &start) {
        return QFileDialog::getExistingDirectory(owner, title, start,
                                                 QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    };
    // Comes before the connections, since the connected slots write to widgets that are created
    // here.
    buildLayout();
    connect(m_flow, &InstallFlow::notice, this, &InstallConfirmPage::showNotice);
    connect(m_flow, &InstallFlow::preparationChanged, this, &InstallConfirmPage::render);
    connect(m_flow, &InstallFlow::installDirectoryChanged, this, &InstallConfirmPage::showFolder);

    // The installed state must be fresh before it is asked for: an existing installation keeps its
    // folder, and only a new one gets the default.
    m_flow->refreshInstalledState();
    if (!m_flow->productInstalled())
        m_flow->setInstallDirectory(defaultInstallDirectory());
    // Filled in directly, so the first display does not depend on the flow announcing a change.
    showFolder(m_flow->installDirectory());
    render();
    // Started last, when the slots are connected and the widgets exist, so that no notice it
    // raises is missed.
    m_flow->checkCoreSoftware();
}

void InstallConfirmPage::buildLayout()
{
    // The frame supplies the main panel, body, status line and button row that the rest of this
    // method fills, so it has to be built first.
    m_frame = buildWizardPageFrame(this, QStringLiteral("confirm"), 2, QStringLiteral("Widget_ConfirmTitle"),
                                   QStringLiteral("确认安装内容"), QStringLiteral("Widget_ConfirmSubtitle"),
                                   QStringLiteral("请确认需要下载和安装的驱动、软件和资源包。"));
    QWidget *panel = m_frame.mainPanel;
    QLabel *hint = createTranslatedLabel(panel, QStringLiteral("Widget_ResourceConnectionHint"),
                                         QStringLiteral("(如果待下载设备资源包与您选择的不匹配，请确认相关设备已连接)"),
                                         12, 50, QStringLiteral("color: #dc2626; background: transparent;"));
    hint->setObjectName(QStringLiteral("resourceConnectionHint"));
    m_frame.body->addWidget(hint);
    m_frame.body->addSpacing(8);

    auto *summary = new QFrame(panel);
    summary->setObjectName(QStringLiteral("installSummaryFrame"));
    summary->setFixedHeight(277);
    // The selector names this one frame; a bare QFrame rule would also put the border and radius
    // on the labels and dividers inside, which are QFrames too.
    summary->setStyleSheet(QStringLiteral("QFrame#installSummaryFrame { background: white; border: 1px solid #777c85;"
                                          " border-radius: 10px; }"));
    auto *summaryLayout = new QVBoxLayout(summary);
    // The 1-pixel margins keep the rows from painting over the frame's border.
    summaryLayout->setContentsMargins(1, 1, 1, 1);
    summaryLayout->setSpacing(0);
    auto *chips = new QWidget(summary);
    chips->setObjectName(QStringLiteral("deviceChipsRow"));
    chips->setFixedHeight(116);
    m_chipRow = new QHBoxLayout(chips);
    // Of the row's 116 pixels, the 8 above and below leave 100 for the chips.
    m_chipRow->setContentsMargins(20, 8, 20, 8);
    m_chipRow->setSpacing(24);
    summaryLayout->addWidget(chips);
    summaryLayout->addWidget(createDivider(summary));
    QLabel *section = createTranslatedLabel(summary, QStringLiteral("Widget_InstallContentSection"),
                                            QStringLiteral("将安装以下内容"), 13, 63,
                                            QStringLiteral("color: #111827; background: transparent;"));
    section->setFixedHeight(42);
    section->setContentsMargins(20, 0, 20, 0);
    summaryLayout->addWidget(section);
    summaryLayout->addWidget(createDivider(summary));
    summaryLayout->addWidget(createContentRow(summary, 1, QStringLiteral("Widget_CoreSoftware"),
                                              QStringLiteral("%1核心软件"), ProductProfile::productDisplayName()));
    summaryLayout->addWidget(createDivider(summary));
    summaryLayout->addWidget(createContentRow(summary, 3, QStringLiteral("Widget_ResourcePack"),
                                              QStringLiteral("资源包"), QVariant()));
    summaryLayout->addStretch();
    m_frame.body->addWidget(summary);

    // Install location.
    auto *location = new QWidget(panel);
    // The 100 pixels split into 10 above, 10 below, a gap of 8 and the 40-pixel path row, which
    // leaves 32 for the caption.
    location->setFixedHeight(100);
    auto *locationLayout = new QVBoxLayout(location);
    locationLayout->setContentsMargins(0, 10, 0, 10);
    locationLayout->setSpacing(8);
    locationLayout->addWidget(createTranslatedLabel(location, QStringLiteral("Widget_InstallLocation"),
                                                    QStringLiteral("安装路径"), 13, 63,
                                                    QStringLiteral("color: #111827; background: transparent;")));
    auto *pathRow = new QHBoxLayout;
    pathRow->setSpacing(10);
    m_pathEdit = new QLineEdit(location);
    m_pathEdit->setObjectName(QStringLiteral("installPathEdit"));
    // The path cannot be typed, only chosen, so the field always mirrors a folder reported by the
    // flow.
    m_pathEdit->setReadOnly(true);
    m_pathEdit->setClearButtonEnabled(false);
    m_pathEdit->setFixedHeight(40);
    m_pathEdit->setFont(uiFont(12, 50));
    const QString placeholderKey = QStringLiteral("Widget_InstallPathPlaceholder");
    const QString placeholder = QStringLiteral("请选择当前软件的安装路径");
    m_pathEdit->setPlaceholderText(LanguageUtilities::instance()->text(placeholderKey, placeholder));
    markTranslatable(m_pathEdit, placeholderKey, placeholder, QStringLiteral("placeholder"));
    // On focus the border grows from 1 to 2 pixels while the padding shrinks from 12 to 11. Both
    // add up to 13, so the text does not jump.
    m_pathEdit->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #f8faff; color: #111827; border: 1px solid #a6a9af; border-radius: 9px;"
        " padding: 0 12px; selection-background-color: #0d45c0; }QLineEdit:hover { border-color: #777c85; }"
        "QLineEdit:focus { border: 2px solid #0d45c0; padding: 0 11px; }"));
    pathRow->addWidget(m_pathEdit, 1);
    m_browseButton = new TextFitButton(location);
    m_browseButton->setObjectName(QStringLiteral("installPathBrowseButton"));
    m_browseButton->setMinimumWidth(88);
    m_browseButton->setFixedHeight(40);
    m_browseButton->setCursor(Qt::PointingHandCursor);
    m_browseButton->setFont(uiFont(13, 63));
    m_browseButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #eef3ff; color: #0d45c0; border: 1px solid #0d45c0; border-radius: 9px; }"
        "QPushButton:hover { background: #dfe9ff; }QPushButton:pressed { background: #cbdcff; }"));
    setButtonText(m_browseButton, QStringLiteral("Widget_Browse"), QStringLiteral("选择"));
    connect(m_browseButton, &QPushButton::clicked, this, &InstallConfirmPage::browseInstallDirectory);
    pathRow->addWidget(m_browseButton);
    locationLayout->addLayout(pathRow);
    m_frame.body->addWidget(location);

    // Stands until the first notice replaces it.
    setStatus(QStringLiteral("Widget_LoadingInstallInfo"), QStringLiteral("●  正在获取安装内容信息..."));
    m_backButton = createBottomButton(panel, QStringLiteral("Widget_Previous"), QStringLiteral("上一步"), false, 110,
                                      QStringLiteral("confirmBackButton"));
    m_nextButton = createBottomButton(panel, QStringLiteral("Widget_Next"), QStringLiteral("下一步"), true, 158,
                                      QStringLiteral("confirmNextButton"));
    // Stays off until render() finds the flow's content ready.
    m_nextButton->setEnabled(false);
    m_frame.buttons->addWidget(m_backButton);
    m_frame.buttons->addStretch();
    m_frame.buttons->addWidget(m_nextButton);
    connect(m_backButton, &QPushButton::clicked, this, &InstallConfirmPage::backRequested);
    connect(m_nextButton, &QPushButton::clicked, this, &InstallConfirmPage::nextRequested);
    // Needs m_chipRow, which is set further up in this method.
    rebuildDeviceChips();
}

void InstallConfirmPage::setStatus(const QString &key, const QString &text, const QVariant &arg)
{
    setStatusText(m_frame.status, key, text, arg);
}

// Takes the device list as the flow has it at the time of the call. The leading :: selects the
// free function, which the member of the same name would otherwise hide.
void InstallConfirmPage::rebuildDeviceChips()
{
    ::rebuildDeviceChips(m_frame.mainPanel, m_chipRow, m_flow->devices());
}

// Reads both conditions from the flow afresh, so it can be called at any time and in any order.
// The folder of a product that is already installed is not up for choice, which is why Browse
// disappears.
void InstallConfirmPage::render()
{
    m_nextButton->setEnabled(m_flow->contentReady());
    m_browseButton->setVisible(!m_flow->productInstalled());
}

// Changes only the display: on Windows C:/Apps/Tool is shown with backslashes, while the flow's
// own value is untouched. The tooltip helps when the path is longer than the field.
void InstallConfirmPage::showFolder(const QString &folder)
{
    m_pathEdit->setText(QDir::toNativeSeparators(folder));
    m_pathEdit->setToolTip(QDir::toNativeSeparators(folder));
}

// Turns a notice into one status line; a later notice replaces an earlier one. Whether Next is
// enabled is not decided here but in render(), so a failure text alone does not block the user.
void InstallConfirmPage::showNotice(InstallNotice notice, ErrorKind kind, const QString &detail)
{
    const QString separator = listSeparator();
    switch (notice) {
    case InstallNotice::NoDevices:
        setStatus(QStringLiteral("Widget_NoConnectedResourceStatus"),
                  QStringLiteral("●  未检测到已选择的设备，将不下载设备资源；您仍可继续安装核心软件。"));
        break;
    // Shares its text with ConfigurationFailed; a dash fills the %1 in place of a failure reason.
    case InstallNotice::NoConfigurationAddress:
        setStatus(QStringLiteral("Widget_ResourceConfigFailed"), QStringLiteral("●  资源包配置获取失败：%1"),
                  QStringLiteral("-"));
        break;
    case InstallNotice::ReadingConfiguration:
        setStatus(QStringLiteral("Widget_ReadingResourceConfig"), QStringLiteral("●  正在读取设备资源包配置..."));
        break;
    case InstallNotice::ConfigurationFailed:
        setStatus(QStringLiteral("Widget_ResourceConfigFailed"), QStringLiteral("●  资源包配置获取失败：%1"),
                  failureReason(kind, detail));
        break;
    case InstallNotice::ConfigurationSignatureFailed:
        setStatus(QStringLiteral("Widget_ResourceConfigSignatureFailed"),
                  QStringLiteral("●  资源包配置签名校验失败：%1"), failureReason(kind, detail));
        break;
    case InstallNotice::ConfigurationInvalid:
        setStatus(QStringLiteral("Widget_InvalidJsonStatus"), QStringLiteral("●  资源包配置 JSON 格式无效。"));
        break;
    case InstallNotice::ProfileDataMissing:
        setStatus(QStringLiteral("Widget_ProfileDataMissing"), QStringLiteral("●  资源包配置中未找到 ProfileData。"));
        break;
    // The names are read from the flow and not from the signal's arguments, so the flow has to
    // update its lists before it emits this notice or the two after it.
    case InstallNotice::NoPackForDevices:
        setStatus(QStringLiteral("Widget_NoResourceConfig"), QStringLiteral("●  所选设备没有可用的资源包配置：%1"),
                  m_flow->unmatchedDeviceNames().join(separator));
        break;
    case InstallNotice::UnmatchedDevices:
        setStatus(QStringLiteral("Widget_UnmatchedResourceDevices"), QStringLiteral("●  以下设备未找到资源包：%1"),
                  m_flow->unmatchedDeviceNames().join(separator));
        break;
    case InstallNotice::PacksMatched:
        setStatus(QStringLiteral("Widget_MatchedResourcePackages"), QStringLiteral("●  已匹配以下设备的资源包：%1"),
                  m_flow->matchedDeviceNames().join(separator));
        break;
    case InstallNotice::SizeProbeFailed:
        setStatus(QStringLiteral("Widget_PartialResourceSizeFailed"),
                  QStringLiteral("●  部分资源包大小获取失败：%1"), failureReason(kind, detail));
        break;
    case InstallNotice::CoreManifestFailed:
        setStatus(QStringLiteral("Widget_CoreManifestFailedStatus"), QStringLiteral("●  软件文件清单获取失败：%1"),
                  failureReason(kind, detail));
        break;
    case InstallNotice::CoreManifestInvalid:
        setStatus(QStringLiteral("Widget_CoreManifestInvalidStatus"), QStringLiteral("●  软件文件清单解析失败：%1"),
                  failureReason(kind, detail));
        break;
    case InstallNotice::PackFailed:
        // A pack of a job left running behind this page failed.
        setStatus(QStringLiteral("Widget_DownloadFailedStatus"), QStringLiteral("●  下载失败：%1"),
                  failureReason(kind, detail));
        break;
    // Notices not handled above leave the current status text standing.
    default:
        // What the download page shows.
        break;
    }
}

void InstallConfirmPage::browseInstallDirectory()
{
    // The button's visibility dates from the last render(), so the installed state is checked
    // again at the click. Looking for the executable also catches a product installed in the
    // meantime.
    if (m_flow->productInstalled() || !findInstalledExecutable().isEmpty())
        return;
    // Before the first install the target folder need not exist, so the dialog opens at an
    // existing one instead.
    const QString start = nearestExistingFolder(m_flow->installDirectory());
    const QString title = LanguageUtilities::instance()->text(QStringLiteral("Widget_SelectInstallFolder"),
                                                              QStringLiteral("选择软件安装路径"));
    // An empty result stands for a cancelled dialog and for a missing chooser alike. It goes to
    // the flow as it is, and the path field changes only when the flow signals a new folder to
    // showFolder().
    const QString chosen = m_folderChooser ? m_folderChooser(this, title, start) : QString();
    m_flow->chooseInstallDirectory(chosen);
}
