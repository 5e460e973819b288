#pragma once

#include <QWidget>

class CenteredComboBox;
class DeviceChangePage;
class DownloadManager;
class DownloadProgressPage;
class InstallConfirmPage;
class InstallFlow;

// The install wizard's frameless window and its first page: the welcome
// content, with the device, confirmation and download pages laid over it.
class WelcomePage : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomePage(QWidget *parent = nullptr);

    DeviceChangePage *devicePage() const { return m_devicePage; }
    InstallConfirmPage *confirmPage() const { return m_confirmPage; }
    DownloadProgressPage *downloadPage() const { return m_downloadPage; }
    InstallFlow *flow() const { return m_flow; }
    CenteredComboBox *languageComboBox() const { return m_languageCombo; }

signals:
    void startRequested();
    void installRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildWelcomeContent();
    void connectNavigation();
    static void showPage(QWidget *page);

    DownloadManager *m_manager = nullptr;
    InstallFlow *m_flow = nullptr;
    DeviceChangePage *m_devicePage = nullptr;
    InstallConfirmPage *m_confirmPage = nullptr;
    DownloadProgressPage *m_downloadPage = nullptr;
    CenteredComboBox *m_languageCombo = nullptr;
};

// The round feature icon: the centred square of the picture (76 % of its
// smaller side, raised by 2 % of its height) scaled into a 48 x 48 circle.
QPixmap roundFeatureIcon(const QString &svgResource, qreal devicePixelRatio);
