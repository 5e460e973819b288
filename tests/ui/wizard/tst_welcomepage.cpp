/*
 * Clicks through the wizard window from the welcome page over device selection and confirmation to
 * the download page, and checks which page shows and what the shared install flow holds at each
 * step. Other tests build a confirmation page directly on a flow to follow the install path from
 * the saved setting or an installed product through the folder chooser and back into the settings.
 * The rest check the drawn feature icon, window dragging and the font of the language list.
 * Settings and installed products are prepared before the objects that read them are built, and
 * init() resets the settings for each test.
 */
#include "net/downloadmanager.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "ui/wizard/devicecard.h"
#include "ui/wizard/devicechangepage.h"
#include "ui/wizard/deviceselectionpage.h"
#include "ui/wizard/downloadprogresspage.h"
#include "ui/wizard/downloadtaskrow.h"
#include "ui/wizard/installconfirmpage.h"
#include "wizard/installflow.h"
#include "wizard/installfolder.h"
#include "ui/wizard/welcomepage.h"
#include "ui/wizard/windowdragarea.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Finds a card by its "deviceId" property, so tests do not depend on the order of the cards.
// Returns null for an unknown id.
DeviceCard *card(WelcomePage &window, const QString &id)
{
    for (DeviceCard *candidate : window.devicePage()->selection()->cards()) {
        if (candidate->property("deviceId").toString() == id)
            return candidate;
    }
    return nullptr;
}

// Writes with the organisation and application name given here, and sync() pushes the value to
// storage before the function returns, so objects built afterwards can read it.
void saveSetting(const QString &key, const QString &value)
{
    QSettings settings(QStringLiteral("Tandrel"), QCoreApplication::applicationName().isEmpty()
                                                      ? QStringLiteral("TandrelDeviceDownloader")
                                                      : QCoreApplication::applicationName());
    settings.setValue(key, value);
    settings.sync();
}

void saveTargetPath(const QString &path)
{
    saveSetting(QStringLiteral("Install/TargetPath"), path);
}

// No confirmation page ever reaches a server here.
InstallContentSources nowhere()
{
    return {QString(), QString()};
}

} // namespace

class WelcomePageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void nextWithNothingSelectedDoesNothing();
    void backAndForthRunsDetectionAgain();
    void downloadPageBackReturnsToConfirmation();
    void installedProductFixesThePath();
    void savedPath_data();
    void savedPath();
    void browseStartsAtNearestExistingFolder();
    void featureIconIsRoundAndSharp_data();
    void featureIconIsRoundAndSharp();
    void dragAreaMovesTheWindow();
    void languageListUsesTheBoxFont();

private:
    WizardFixture m_fixture;
};

// Runs before each test and data row. Several tests leave an install path in the settings, so it
// is cleared here, before a flow is built.
void WelcomePageTest::init()
{
    QVERIFY(m_fixture.start());
    saveTargetPath(QString());
    // The texts compared below are the Chinese ones.
    saveSetting(QStringLiteral("Language/Selected"), QStringLiteral("zh_CN"));
}

// Checks both sides of an empty selection: Next neither reacts nor looks usable, and picking and
// then releasing a card switches it on and off again.
void WelcomePageTest::nextWithNothingSelectedDoesNothing()
{
    WelcomePage window;
    QSignalSpy started(&window, &WelcomePage::startRequested);
    window.show();
    window.findChild<QPushButton *>(QStringLiteral("welcomeStartButton"))->click();
    QCOMPARE(started.count(), 1);
    QVERIFY(window.devicePage()->isVisible());
    QSignalSpy next(window.devicePage(), &DeviceChangePage::nextRequested);
    // It also looks so: the button is disabled until a card is picked.
    QVERIFY(!window.devicePage()->nextButton()->isEnabled());
    // click() on a disabled button emits nothing, so neither the signal nor a page change may
    // follow.
    window.devicePage()->nextButton()->click();
    QCOMPARE(next.count(), 0);
    QVERIFY(!window.confirmPage()->isVisible());
    // This local hides the card() helper for the rest of the function. value(0) gives null instead
    // of failing on an empty list, which the next check catches.
    DeviceCard *card = window.devicePage()->selection()->cards().value(0);
    QVERIFY(card);
    QTest::mouseClick(card, Qt::LeftButton);
    QVERIFY(window.devicePage()->nextButton()->isEnabled());
    // A second click on the same card takes it out of the selection again.
    QTest::mouseClick(card, Qt::LeftButton);
    QVERIFY(!window.devicePage()->nextButton()->isEnabled());
    window.devicePage()->backButton()->click();
    QVERIFY(!window.devicePage()->isVisible());
}

// Every arrival on the confirmation page resolves the selection again and
// reads the configuration afresh.
void WelcomePageTest::backAndForthRunsDetectionAgain()
{
    WelcomePage window;
    window.show();
    window.findChild<QPushButton *>(QStringLiteral("welcomeStartButton"))->click();
    DeviceCard *m3 = card(window, QStringLiteral("LoomM3"));
    DeviceCard *k65 = card(window, QStringLiteral("LoomK65"));
    // Both pointers are used across the page changes below, so the device page must keep its cards
    // when it is left and shown again.
    QVERIFY(m3 && k65);
    QTest::mouseClick(m3, Qt::LeftButton);
    window.devicePage()->nextButton()->click();
    QVERIFY(window.confirmPage()->isVisible());
    QCOMPARE(deviceIds(window.flow()->devices()), QStringList{QStringLiteral("LoomM3")});
    QCOMPARE(window.confirmPage()->statusLabel()->text(), QStringLiteral("●  正在读取设备资源包配置..."));
    // Next is enabled for a failed configuration too, so this wait needs no reachable server. The
    // 20 seconds are an upper limit; it ends as soon as the button is enabled.
    QVERIFY(QTest::qWaitFor([&] { return window.confirmPage()->nextButton()->isEnabled(); }, 20000));

    window.findChild<QPushButton *>(QStringLiteral("confirmBackButton"))->click();
    QVERIFY(!window.confirmPage()->isVisible());
    QVERIFY(window.devicePage()->isVisible());
    // LoomM3 is still selected after going back, so this click adds to it and the flow then holds
    // both devices.
    QTest::mouseClick(k65, Qt::LeftButton);
    window.devicePage()->nextButton()->click();
    QCOMPARE(deviceIds(window.flow()->devices()), (QStringList{QStringLiteral("LoomM3"), QStringLiteral("LoomK65")}));
    // Next was enabled on the first visit. Finding it disabled with the reading text again shows
    // that the configuration is being read anew.
    QVERIFY(!window.confirmPage()->nextButton()->isEnabled());
    QCOMPARE(window.confirmPage()->statusLabel()->text(), QStringLiteral("●  正在读取设备资源包配置..."));
    // findChildren() also returns hidden widgets, so just the chips visible within the page are
    // counted: one for each of the two devices.
    const QList<QWidget *> chips = window.confirmPage()->findChildren<QWidget *>(QStringLiteral("deviceChip"));
    int live = 0;
    for (QWidget *chip : chips)
        live += chip->isVisibleTo(window.confirmPage()) ? 1 : 0;
    QCOMPARE(live, 2);
}

void WelcomePageTest::downloadPageBackReturnsToConfirmation()
{
    // Installed before the window is built, so its flow knows from the start that the core
    // software is present and has nothing to download for it.
    QVERIFY(!m_fixture.installProduct(m_fixture.path(QStringLiteral("Installed/TandrelLoom"))).isEmpty());
    WelcomePage window;
    window.show();
    QSignalSpy install(&window, &WelcomePage::installRequested);
    window.findChild<QPushButton *>(QStringLiteral("welcomeStartButton"))->click();
    QTest::mouseClick(card(window, QStringLiteral("LoomM3")), Qt::LeftButton);
    window.devicePage()->nextButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return window.confirmPage()->nextButton()->isEnabled(); }, 20000));
    // One click both emits installRequested and opens the download page.
    window.confirmPage()->nextButton()->click();
    QCOMPARE(install.count(), 1);
    QVERIFY(window.downloadPage()->isVisible());
    // Installed core, no packs (the configuration was not reachable): complete at once,
    // and the resource row says why nothing was downloaded.
    QCOMPARE(window.downloadPage()->progressValue(), 100);
    QVERIFY(window.flow()->packConfigurationFailed());
    QCOMPARE(window.downloadPage()->resourceRow()->state(), int(TaskRowState::Failed));
    QCOMPARE(window.downloadPage()->resourceRow()->detailText(), QStringLiteral("资源包配置获取失败，未下载设备资源"));
    window.downloadPage()->previousButton()->click();
    QVERIFY(!window.downloadPage()->isVisible());
    QVERIFY(window.confirmPage()->isVisible());
}

// With an installed product its folder becomes the install directory and cannot be changed by
// browsing.
void WelcomePageTest::installedProductFixesThePath()
{
    const QString folder = m_fixture.path(QStringLiteral("Installed/TandrelLoom"));
    QVERIFY(!m_fixture.installProduct(folder).isEmpty());
    DownloadManager manager;
    InstallFlow flow(&manager, nowhere());
    InstallConfirmPage page(&flow);
    int chooserCalls = 0;
    // Replaces the folder dialog, which would block the test, with a function that counts its
    // calls and would return a different folder.
    page.setFolderChooser([&](QWidget *, const QString &, const QString &) {
        ++chooserCalls;
        return m_fixture.path(QStringLiteral("Other"));
    });
    QCOMPARE(flow.installDirectory(), folder);
    QVERIFY(page.browseButton()->isHidden());
    // Called directly because the button is hidden: the method itself must refuse too, without
    // opening the chooser.
    page.browseInstallDirectory();
    QCOMPARE(chooserCalls, 0);
    QCOMPARE(flow.installDirectory(), folder);
    QCOMPARE(savedInstallDirectory(), folder);
}

// Pairs a saved path with the directory the flow must use. The folder has to end in TandrelLoom,
// compared without regard to case.
void WelcomePageTest::savedPath_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("expected");
    // The last part already counts as the name, so nothing is appended and its own spelling is
    // kept.
    QTest::newRow("ends in the name, other case") << "/opt/Apps/tandrelLOOM" << "/opt/Apps/tandrelLOOM";
    QTest::newRow("name appended") << "/opt/Apps/" << "/opt/Apps/TandrelLoom";
    // The outer spaces, the double slash, "." and "x/.." are removed. What remains ends in the
    // name, so it is not appended a second time.
    QTest::newRow("cleaned") << " /opt//Apps/./x/../TandrelLoom " << "/opt/Apps/TandrelLoom";
}

void WelcomePageTest::savedPath()
{
    QFETCH(QString, saved);
    QFETCH(QString, expected);
    // Must come before the flow and page are built, as they take the path from the settings.
    saveTargetPath(saved);
    DownloadManager manager;
    InstallFlow flow(&manager, nowhere());
    InstallConfirmPage page(&flow);
    QCOMPARE(flow.installDirectory(), expected);
    QVERIFY(!page.browseButton()->isHidden());
    QCOMPARE(savedInstallDirectory(), expected);
}

// Neither "gone" nor the product folder below it exists, so the chooser has to open two levels up,
// at "exists".
void WelcomePageTest::browseStartsAtNearestExistingFolder()
{
    const QString existing = m_fixture.path(QStringLiteral("exists"));
    QVERIFY(QDir().mkpath(existing));
    saveTargetPath(existing + QStringLiteral("/gone/TandrelLoom"));
    DownloadManager manager;
    InstallFlow flow(&manager, nowhere());
    InstallConfirmPage page(&flow);
    QSignalSpy changed(&flow, &InstallFlow::installDirectoryChanged);
    QString start;
    // The third argument is the folder the dialog would start in. The returned folder is not
    // created by the test.
    page.setFolderChooser([&](QWidget *, const QString &, const QString &folder) {
        start = folder;
        return m_fixture.path(QStringLiteral("chosen"));
    });
    page.browseButton()->click();
    QCOMPARE(start, existing);
    // The product name is added to the chosen folder, just as for a saved path. Flow, signal,
    // settings and tooltip must all agree on the result.
    const QString chosen = m_fixture.path(QStringLiteral("chosen/TandrelLoom"));
    QCOMPARE(flow.installDirectory(), chosen);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), chosen);
    QCOMPARE(savedInstallDirectory(), chosen);
    QCOMPARE(page.findChild<QLineEdit *>(QStringLiteral("installPathEdit"))->toolTip(),
             QDir::toNativeSeparators(chosen));
}

// The device pixel ratios of a normal and a high-density screen.
void WelcomePageTest::featureIconIsRoundAndSharp_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("1x") << 1.0;
    QTest::newRow("2x") << 2.0;
}

void WelcomePageTest::featureIconIsRoundAndSharp()
{
    QFETCH(qreal, ratio);
    const QPixmap icon = roundFeatureIcon(QStringLiteral(":/wizard/feature-shield.svg"), ratio);
    // The pixmap is sized in device pixels: 48 by 48 at ratio 1, 96 by 96 at ratio 2. With the
    // ratio set on it as well, it covers the same area in the layout.
    QCOMPARE(icon.size(), QSize(48, 48) * ratio);
    QCOMPARE(icon.devicePixelRatio(), ratio);
    const QImage image = icon.toImage();
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);                       // outside the circle
    // Row 1 instead of 0 keeps clear of the smoothed edge. At ratio 1 the circle has a radius of
    // 24 around (24, 24), and the far corner of pixel (24, 1) is about 23.02 away, so the pixel is
    // fully covered.
    QCOMPARE(qAlpha(image.pixel(image.width() / 2, 1)), 255);     // inside, at the top edge
    QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
}

void WelcomePageTest::dragAreaMovesTheWindow()
{
    QWidget window;
    window.resize(300, 200);
    auto *area = new WindowDragArea(&window);
    area->setGeometry(0, 0, 300, 36);
    window.move(50, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Read once the window is exposed, since the window system may place it somewhere other than
    // (50, 60).
    const QPoint start = window.frameGeometry().topLeft();
    const QPoint local(100, 10);
    const QPoint global = area->mapToGlobal(local);
    // The events are built by hand and delivered with sendEvent(), which returns after they are
    // handled, so each position can be compared at once without moving the real pointer.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &press);
    QMouseEvent move(QEvent::MouseMove, local + QPoint(25, 15), global + QPoint(25, 15), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &move);
    QCOMPARE(window.frameGeometry().topLeft(), start + QPoint(25, 15));
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(area, &release);
    // This move still reports the left button as held, so it is the release before it that must
    // have ended the drag.
    QMouseEvent after(QEvent::MouseMove, local + QPoint(80, 80), global + QPoint(80, 80), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &after);
    QCOMPARE(window.frameGeometry().topLeft(), start + QPoint(25, 15));
}

// Windows gives item views a system font of their own (the icon-title font);
// the open language list still shows every language in the box's font.
void WelcomePageTest::languageListUsesTheBoxFont()
{
    // The font is set for the whole application, so the old one is kept and the guard puts it back
    // even if a check returns early.
    const QFont systemFont = QApplication::font("QListView");
    // A family and size chosen to stand out; it has to be set before the window is built, as a
    // platform's own font would be.
    QFont itemViewFont(QStringLiteral("Serif"));
    itemViewFont.setPointSize(21);
    QApplication::setFont(itemViewFont, "QListView");
    const auto restore = qScopeGuard([&systemFont] { QApplication::setFont(systemFont, "QListView"); });
    WelcomePage window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *languages = window.findChild<QComboBox *>(QStringLiteral("languageComboBox"));
    QVERIFY(languages);
    // The font is read while the list is open, because that is the state the user sees, and the
    // popup is closed before the comparisons, which may leave the function.
    languages->showPopup();
    const QFont shown = languages->view()->font();
    languages->hidePopup();
    QCOMPARE(shown.families(), languages->font().families());
    QCOMPARE(shown.pixelSize(), languages->font().pixelSize());
    QCOMPARE(shown.weight(), languages->font().weight());
}

LOOM_WIDGET_TEST_MAIN(WelcomePageTest)
#include "tst_welcomepage.moc"
