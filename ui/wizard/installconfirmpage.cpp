#include "ui/wizard/installconfirmpage.h"

#include "app/languageutilities.h"
#include "app/productprofile.h"
#include "device/resourcearchivejob.h"
#include "net/documentsignature.h"
#include "net/downloadmanager.h"
#include "sync/updatemanifest.h"
#include "ui/languagewidgets.h"
#include "ui/failurereason.h"
#include "ui/textfitbutton.h"
#include "ui/wizard/devicechips.h"
#include "wizard/installedproduct.h"
#include "wizard/installfolder.h"
#include "ui/wizard/installcontenticon.h"
#include "ui/wizard/marqueelabel.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QUrl>
#include <QVBoxLayout>

InstallContentSources InstallContentSources::fromProductProfile()
{
    return {ProductProfile::defaultManifestSource(), ProductProfile::profileDataUrl()};
}

namespace {

QFrame *createDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #a6a9af; border: none;"));
    return line;
}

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
    if (arg.isValid())
        label->setProperty("translationArg", arg);
    const QString shown = LanguageUtilities::instance()->text(key, text);
    label->setText(arg.isValid() ? shown.arg(arg.toString()) : shown);
    layout->addWidget(label, 1);
    return row;
}

} // namespace

InstallConfirmPage::InstallConfirmPage(QWidget *parent, const InstallContentSources &sources)
    : QWidget(parent)
    , m_sources(sources)
{
    m_manager = new DownloadManager(this);
    m_manager->setArchiveJobFactory([](const QString &archive, const QString &destination, QObject *owner) {
        return new ResourceArchiveJob(archive, destination, owner);
    });
    connect(m_manager, &DownloadManager::sizeReady, this, &InstallConfirmPage::onSizeReady);
    connect(m_manager, &DownloadManager::sizeFailedWithKind, this, &InstallConfirmPage::onSizeFailed);
    connect(m_manager, &DownloadManager::dataReady, this, &InstallConfirmPage::onDataReady);
    connect(m_manager, &DownloadManager::dataFailedWithKind, this, &InstallConfirmPage::onDataFailed);
    connect(m_manager, &DownloadManager::downloadFailedWithKind, this,
            [this](const QString &, ErrorKind kind, const QString &error) {
                setStatus(QStringLiteral("Widget_DownloadFailedStatus"), QStringLiteral("●  下载失败：%1"),
                          failureReason(kind, error));
            });
    connect(m_manager, &DownloadManager::downloadStarted, this, &InstallConfirmPage::downloadStarted);
    connect(m_manager, &DownloadManager::downloadProgress, this, &InstallConfirmPage::downloadProgress);
    connect(m_manager, &DownloadManager::downloadFinished, this, &InstallConfirmPage::downloadFinished);
    connect(m_manager, &DownloadManager::downloadFailed, this, &InstallConfirmPage::downloadFailed);

    m_folderChooser = [](QWidget *owner, const QString &title, const QString &start) {
        return QFileDialog::getExistingDirectory(owner, title, start,
                                                 QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    };

    buildLayout();

    const QString installed = findInstalledExecutable();
    setInstallPath(installed.isEmpty() ? defaultInstallFolder() : QFileInfo(installed).absolutePath());
    refreshInstalledState();
    checkCoreSoftware();
}

void InstallConfirmPage::buildLayout()
{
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
    summary->setStyleSheet(QStringLiteral("QFrame#installSummaryFrame { background: white; border: 1px solid #777c85;"
                                          " border-radius: 10px; }"));
    auto *summaryLayout = new QVBoxLayout(summary);
    summaryLayout->setContentsMargins(1, 1, 1, 1);
    summaryLayout->setSpacing(0);
    auto *chips = new QWidget(summary);
    chips->setObjectName(QStringLiteral("deviceChipsRow"));
    chips->setFixedHeight(116);
    m_chipRow = new QHBoxLayout(chips);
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
    m_pathEdit->setReadOnly(true);
    m_pathEdit->setClearButtonEnabled(false);
    m_pathEdit->setFixedHeight(40);
    m_pathEdit->setFont(uiFont(12, 50));
    const QString placeholderKey = QStringLiteral("Widget_InstallPathPlaceholder");
    const QString placeholder = QStringLiteral("请选择当前软件的安装路径");
    m_pathEdit->setPlaceholderText(LanguageUtilities::instance()->text(placeholderKey, placeholder));
    markTranslatable(m_pathEdit, placeholderKey, placeholder, QStringLiteral("placeholder"));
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
    connect(m_browseButton, &QPushButton::clicked, this, &InstallConfirmPage::browseInstallFolder);
    pathRow->addWidget(m_browseButton);
    locationLayout->addLayout(pathRow);
    m_frame.body->addWidget(location);

    setStatus(QStringLiteral("Widget_LoadingInstallInfo"), QStringLiteral("●  正在获取安装内容信息..."));
    m_backButton = createBottomButton(panel, QStringLiteral("Widget_Previous"), QStringLiteral("上一步"), false, 110,
                                      QStringLiteral("confirmBackButton"));
    m_nextButton = createBottomButton(panel, QStringLiteral("Widget_Next"), QStringLiteral("下一步"), true, 158,
                                      QStringLiteral("confirmNextButton"));
    m_nextButton->setEnabled(false);
    m_frame.buttons->addWidget(m_backButton);
    m_frame.buttons->addStretch();
    m_frame.buttons->addWidget(m_nextButton);
    connect(m_backButton, &QPushButton::clicked, this, &InstallConfirmPage::backRequested);
    connect(m_nextButton, &QPushButton::clicked, this, &InstallConfirmPage::nextRequested);
    rebuildDeviceChips();
}

void InstallConfirmPage::setStatus(const QString &key, const QString &text, const QVariant &arg)
{
    setStatusText(m_frame.status, key, text, arg);
}

void InstallConfirmPage::setDevices(const QList<DeviceCatalogEntry> &devices)
{
    m_devices = devices;
}

void InstallConfirmPage::rebuildDeviceChips()
{
    ::rebuildDeviceChips(m_frame.mainPanel, m_chipRow, m_devices);
}

void InstallConfirmPage::checkCoreSoftware()
{
    m_manager->cancelDataRequest(m_sources.coreManifestUrl);
    if (!findInstalledExecutable().isEmpty())
        return;
    if (!m_sources.coreManifestUrl.isEmpty())
        m_manager->fetchData(m_sources.coreManifestUrl);
}

void InstallConfirmPage::loadInstallContent()
{
    if (!m_sources.profileDataUrl.isEmpty()) {
        m_manager->cancelDataRequest(m_sources.profileDataUrl);
        if (!m_configuration.signatureUrl().isEmpty())
            m_manager->cancelDataRequest(m_configuration.signatureUrl());
    }
    m_configuration.reset(m_sources.profileDataUrl);
    for (const QString &url : qAsConst(m_pendingSizeUrls))
        m_manager->cancelSizeRequest(url);
    m_packs.clear();
    m_packConfigurationFailed = false;
    m_unmatchedDeviceNames.clear();
    m_pendingSizeUrls.clear();
    m_nextButton->setEnabled(false);

    if (m_devices.isEmpty()) {
        m_nextButton->setEnabled(true);
        setStatus(QStringLiteral("Widget_NoConnectedResourceStatus"),
                  QStringLiteral("●  未检测到已选择的设备，将不下载设备资源；您仍可继续安装核心软件。"));
        return;
    }
    if (m_sources.profileDataUrl.isEmpty()) {
        // No configuration address in this build: only the core software can be installed.
        m_packConfigurationFailed = true;
        m_nextButton->setEnabled(true);
        setStatus(QStringLiteral("Widget_ResourceConfigFailed"), QStringLiteral("●  资源包配置获取失败：%1"),
                  QStringLiteral("-"));
        return;
    }
    setStatus(QStringLiteral("Widget_ReadingResourceConfig"), QStringLiteral("●  正在读取设备资源包配置..."));
    m_manager->fetchData(m_sources.profileDataUrl, kMaxResourceConfigurationBytes);
    if (!m_configuration.signatureUrl().isEmpty())
        m_manager->fetchData(m_configuration.signatureUrl(), kMaxSignatureBytes);
}

void InstallConfirmPage::onDataReady(const QString &url, const QByteArray &data)
{
    if (m_configuration.arrived(url, data))
        resourceConfigurationArrived();
    else if (url == m_sources.coreManifestUrl)
        parseCoreManifest(data);
}

void InstallConfirmPage::resourceConfigurationArrived()
{
    if (!m_configuration.complete())
        return;
    QByteArray document;
    QString error;
    ErrorKind kind = ErrorKind::None;
    if (!m_configuration.take(&document, &error, &kind)) {
        qWarning().noquote() << "[设备资源检测] 资源包配置签名校验失败：" << error;
        // As with an unreachable configuration: the core software can still be installed.
        m_packConfigurationFailed = true;
        m_nextButton->setEnabled(true);
        setStatus(QStringLiteral("Widget_ResourceConfigSignatureFailed"),
                  QStringLiteral("●  资源包配置签名校验失败：%1"), failureReason(kind, error));
        return;
    }
    parseResourceConfiguration(document);
}

void InstallConfirmPage::onDataFailed(const QString &url, ErrorKind kind, const QString &errorString)
{
    if (m_configuration.failed(url, errorString)) {
        resourceConfigurationArrived();
    } else if (url == m_sources.coreManifestUrl) {
        setStatus(QStringLiteral("Widget_CoreManifestFailedStatus"), QStringLiteral("●  软件文件清单获取失败：%1"),
                  failureReason(kind, errorString));
    } else if (url == m_sources.profileDataUrl) {
        m_packConfigurationFailed = true;
        m_nextButton->setEnabled(true);
        setStatus(QStringLiteral("Widget_ResourceConfigFailed"), QStringLiteral("●  资源包配置获取失败：%1"),
                  failureReason(kind, errorString));
    }
}

void InstallConfirmPage::parseCoreManifest(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning().noquote() << QStringLiteral("[安装内容] 软件文件清单解析失败：") << parseError.errorString();
        setStatus(QStringLiteral("Widget_CoreManifestInvalidStatus"), QStringLiteral("●  软件文件清单解析失败：%1"),
                  failureReason(ErrorKind::ServerContent, QString()));
        return;
    }
    UpdateManifest manifest;
    QString errorText;
    if (!parseUpdateManifest(document, ProductProfile::productAppName(), &manifest, &errorText)) {
        qWarning().noquote() << QStringLiteral("[安装内容] 软件文件清单解析失败：") << errorText;
        setStatus(QStringLiteral("Widget_CoreManifestInvalidStatus"), QStringLiteral("●  软件文件清单解析失败：%1"),
                  failureReason(ErrorKind::ServerContent, errorText));
    }
}

void InstallConfirmPage::parseResourceConfiguration(const QByteArray &data)
{
    const ResourcePackMatch match = matchResourcePacks(m_devices, data);
    if (match.outcome == ResourcePackMatch::InvalidDocument) {
        m_packConfigurationFailed = true;
        m_nextButton->setEnabled(true);
        setStatus(QStringLiteral("Widget_InvalidJsonStatus"), QStringLiteral("●  资源包配置 JSON 格式无效。"));
        return;
    }
    if (match.outcome == ResourcePackMatch::NoProfileData) {
        m_packConfigurationFailed = true;
        m_nextButton->setEnabled(true);
        setStatus(QStringLiteral("Widget_ProfileDataMissing"), QStringLiteral("●  资源包配置中未找到 ProfileData。"));
        return;
    }
    m_packs = match.packs;
    m_unmatchedDeviceNames = match.unmatchedDeviceNames;

    const QString separator = listSeparator();
    m_nextButton->setEnabled(true);
    if (m_packs.isEmpty()) {
        setStatus(QStringLiteral("Widget_NoResourceConfig"), QStringLiteral("●  所选设备没有可用的资源包配置：%1"),
                  m_unmatchedDeviceNames.join(separator));
        return;
    }
    for (const ResourcePackEntry &pack : qAsConst(m_packs)) {
        if (!m_pendingSizeUrls.contains(pack.fileUrl))
            m_pendingSizeUrls.append(pack.fileUrl);
    }
    if (m_unmatchedDeviceNames.isEmpty())
        showMatchedText();
    else
        setStatus(QStringLiteral("Widget_UnmatchedResourceDevices"), QStringLiteral("●  以下设备未找到资源包：%1"),
                  m_unmatchedDeviceNames.join(separator));
    // Probes may answer synchronously on failure; ask after the state is complete.
    const QStringList urls = m_pendingSizeUrls;
    for (const QString &url : urls)
        m_manager->requestSize(url);
}

void InstallConfirmPage::showMatchedText()
{
    setStatus(QStringLiteral("Widget_MatchedResourcePackages"), QStringLiteral("●  已匹配以下设备的资源包：%1"),
              matchedDeviceNames().join(listSeparator()));
}

QStringList InstallConfirmPage::matchedDeviceNames() const
{
    QSet<QString> ids;
    for (const ResourcePackEntry &pack : m_packs)
        ids.insert(pack.deviceId);
    QStringList names;
    for (const DeviceCatalogEntry &device : m_devices) {
        if (ids.contains(device.id) && !names.contains(device.name))
            names.append(device.name);
    }
    return names;
}

void InstallConfirmPage::onSizeReady(const QString &url, qlonglong byteCount)
{
    if (!m_pendingSizeUrls.contains(url))
        return;
    for (ResourcePackEntry &pack : m_packs) {
        if (pack.fileUrl == url)
            pack.sizeBytes = byteCount;
    }
    m_pendingSizeUrls.removeAll(url);
    afterSizeAnswer();
}

void InstallConfirmPage::onSizeFailed(const QString &url, ErrorKind kind, const QString &errorString)
{
    if (!m_pendingSizeUrls.contains(url))
        return;
    m_pendingSizeUrls.removeAll(url);
    afterSizeAnswer();
    setStatus(QStringLiteral("Widget_PartialResourceSizeFailed"), QStringLiteral("●  部分资源包大小获取失败：%1"),
              failureReason(kind, errorString));
}

void InstallConfirmPage::afterSizeAnswer()
{
    if (m_pendingSizeUrls.isEmpty() && m_unmatchedDeviceNames.isEmpty())
        showMatchedText();
}

QString InstallConfirmPage::installPath() const
{
    return m_pathEdit ? cleanInstallPath(m_pathEdit->text()) : QString();
}

void InstallConfirmPage::setInstallPath(const QString &path)
{
    const QString cleaned = cleanInstallPath(path);
    const QString old = installPath();
    m_pathEdit->setText(QDir::toNativeSeparators(cleaned));
    m_pathEdit->setToolTip(QDir::toNativeSeparators(cleaned));
    if (!cleaned.isEmpty())
        saveInstallPath(cleaned);
    if (cleaned != old)
        emit installPathChanged(cleaned);
}

void InstallConfirmPage::refreshInstalledState()
{
    const QString installed = findInstalledExecutable();
    if (!installed.isEmpty()) {
        setInstallPath(QFileInfo(installed).absolutePath());
        m_browseButton->hide();
    } else {
        m_browseButton->show();
    }
}

void InstallConfirmPage::browseInstallFolder()
{
    if (!findInstalledExecutable().isEmpty())
        return;
    const QString start = nearestExistingFolder(installPath());
    const QString title = LanguageUtilities::instance()->text(QStringLiteral("Widget_SelectInstallFolder"),
                                                              QStringLiteral("选择软件安装路径"));
    const QString chosen = m_folderChooser ? m_folderChooser(this, title, start) : QString();
    if (!chosen.isEmpty())
        setInstallPath(normalizeInstallFolder(chosen));
}
