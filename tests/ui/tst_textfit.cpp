// Every window, page and state in every language, offscreen: no visible
// label, button or list text may be wider (or, wrapped, taller) than the
// room it is drawn in.

#include "app/languageutilities.h"
#include "net/downloadmanager.h"
#include "tests/support/testserver.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/modalboxdriver.h"
#include "tests/ui/textfit.h"
#include "tests/ui/updatewindowfixture.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "ui/elidedlabel.h"
#include "ui/languagewidgets.h"
#include "ui/update/downloadissueprompt.h"
#include "ui/update/externalupdatewindow.h"
#include "ui/update/simplicityupdatewindow.h"
#include "ui/wizard/devicecard.h"
#include "wizard/devicecatalog.h"
#include "ui/wizard/devicechangepage.h"
#include "ui/wizard/deviceselectionpage.h"
#include "ui/wizard/downloadprogresspage.h"
#include "ui/wizard/installconfirmpage.h"
#include "wizard/installflow.h"
#include "ui/wizard/marqueelabel.h"
#include "ui/wizard/welcomepage.h"
#include "update/manifestupdatebackend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// A failure text as long as the engine's longest, with a server address in it.
QString longFailure()
{
    // The two paths and the address hold long runs without a space, so a view that breaks lines at
    // spaces alone can't fit them. The text is handed to failure signals as it stands; the tests
    // below never open the address.
    return QStringLiteral("文件下载失败：data/plugins/lighting/effects/aurora-wave-extended-profile.bin，"
                          "服务器 http://127.0.0.1:9/pool/data/plugins/lighting/effects/aurora-wave-extended-profile.bin "
                          "返回 HTTP 503");
}

} // namespace

// Each window test runs once per language: its _data function adds the rows through languages(),
// setLanguage() switches to the row's language, and the test then brings a window into one state
// after another. expectFits() adds what it finds to m_problems instead of failing at once, and
// cleanup() turns a list that is not empty into the failure. A new state therefore needs just its
// own expectFits() call, with a state name that tells it apart in the report.
class TextFitTest : public QObject
{
    Q_OBJECT

private slots:
    void checkerFindsCutTexts();
    void longTextElidedAfterTwoLines_data();
    void longTextElidedAfterTwoLines();
    // Qt Test calls init() and cleanup() around each data row, not once per test function, so each
    // language starts with a fresh problem list.
    void init();
    void cleanup();
    void updateWindow_data();
    void updateWindow();
    void compactWindow_data();
    void compactWindow();
    void prompts_data();
    void prompts();
    void welcomeAndDevicePages_data();
    void welcomeAndDevicePages();
    void confirmPage_data();
    void confirmPage();
    void downloadPage_data();
    void downloadPage();

private:
    // Adds the rows for the _data functions, while setLanguage() below reads the current row. A
    // test function may call setLanguage() only if its _data function called languages(), because
    // QFETCH needs the "language" column.
    void languages();
    void setLanguage();
    // Checks the window as it is now, naming the state and the language.
    void expectFits(QWidget *window, const QString &state);

    // Filled by expectFits() and by the extra checks in prompts() and confirmPage(), emptied in
    // init() and judged in cleanup().
    QStringList m_problems;
    // Started in init() for each row; the wizard tests take their install folders from its path().
    WizardFixture m_wizard;
};

// The check itself: it finds a cut button, a cut wrapped label and a label
// its parent cuts off, and leaves texts that fit alone.
void TextFitTest::checkerFindsCutTexts()
{
    // The widgets are placed by hand with no layout, so nothing can enlarge them to suit their
    // texts and the three faults stay in place.
    QWidget window;
    window.resize(300, 200);
    auto *narrowButton = new QPushButton(QStringLiteral("Installation abbrechen"), &window);
    narrowButton->setObjectName(QStringLiteral("narrowButton"));
    // Sixty pixels for 22 characters: the button is cut in width.
    narrowButton->setGeometry(0, 0, 60, 30);
    auto *wideButton = new QPushButton(QStringLiteral("OK"), &window);
    wideButton->setGeometry(0, 40, 120, 30);
    auto *wrapped = new QLabel(QStringLiteral("a text long enough to need several lines in a small label"), &window);
    wrapped->setObjectName(QStringLiteral("shortWrappedLabel"));
    wrapped->setWordWrap(true);
    // The wrapped label fails by height: at 100 pixels wide the text needs several lines, and 20
    // pixels can't hold them.
    wrapped->setGeometry(0, 80, 100, 20);
    auto *frame = new QWidget(&window);
    // The label inside is 200 pixels wide, but its frame shows only 60 of them. Looking at the
    // label's own size alone would miss this, so the check has to take the parents into account.
    frame->setGeometry(150, 0, 60, 40);
    auto *inside = new QLabel(QStringLiteral("wider than its frame"), frame);
    inside->setObjectName(QStringLiteral("cutByParent"));
    inside->setGeometry(0, 0, 200, 30);
    auto *fitting = new QLabel(QStringLiteral("fits"), &window);
    fitting->setGeometry(0, 120, 200, 30);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QStringList problems = clippedTexts(&window);
    // Exactly three, so the "OK" button and the "fits" label must not be reported. The size is
    // compared first because a failed QCOMPARE leaves the function, which keeps at(0) to at(2)
    // within the list. The lines after it also fix the order of the report, which is the order the
    // widgets were created in.
    QCOMPARE(problems.size(), 3);
    QVERIFY2(problems.at(0).contains(QLatin1String("narrowButton")), qPrintable(problems.at(0)));
    QVERIFY2(problems.at(1).contains(QLatin1String("shortWrappedLabel")), qPrintable(problems.at(1)));
    QVERIFY2(problems.at(2).contains(QLatin1String("cutByParent")), qPrintable(problems.at(2)));
}

void TextFitTest::longTextElidedAfterTwoLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("elided");
    QTest::newRow("short") << QStringLiteral("Update paused") << false;
    // 33 characters eight times over make 264, far more than two lines of 300 pixels hold.
    QTest::newRow("long latin") << QString(QStringLiteral("The update could not be applied. ")).repeated(8) << true;
    // Chinese text has no spaces, so this row needs line breaks between characters.
    QTest::newRow("long chinese") << QString(QStringLiteral("文件下载失败，服务器没有响应。")).repeated(12) << true;
    // A word of 300 letters offers no place to break between words, yet it must still be cut to
    // the label's width.
    QTest::newRow("one long word") << QString(300, QLatin1Char('x')) << true;
}

// A status line shows two lines at most, the second one elided, and the
// whole text in its tooltip.
void TextFitTest::longTextElidedAfterTwoLines()
{
    QFETCH(QString, text);
    QFETCH(bool, elided);
    QWidget window;
    window.resize(400, 100);
    auto *label = new ElidedLabel(&window, 2);
    // The 300 pixels here are the limit that each line is measured against below; change both
    // together.
    label->setGeometry(0, 0, 300, 60);
    label->setFullText(text);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(label->isElided(), elided);
    QCOMPARE(label->fullText(), text);
    // The label puts its own line break into text(), so at most one newline means at most two
    // lines. fullText() must still return the text as it was set, without that break.
    QVERIFY(label->text().count(QLatin1Char('\n')) <= 1);
    // A text shown whole must leave the tooltip empty; only an elided one repeats itself there.
    QCOMPARE(label->toolTip(), elided ? text : QString());
    if (elided)
        QVERIFY(label->text().endsWith(QChar(0x2026)));
    else
        QCOMPARE(label->text(), text);
    // The lines are measured one by one with the label's own font, because the width of the joined
    // text would say nothing about a single line. A text without a newline gives one line here.
    for (const QString &line : label->text().split(QLatin1Char('\n')))
        QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= 300, qPrintable(line));
    const QStringList clipped = clippedTexts(&window);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
}

void TextFitTest::init()
{
    // Without this the problems of one language would be reported again under the next.
    m_problems.clear();
    QVERIFY(m_wizard.start());
}

// Every state a test function checked with expectFits() is reported here,
// all of them at once, naming the language, the state and the widget.
void TextFitTest::cleanup()
{
    // The language belongs to one shared instance, so it would carry over into the next test. It
    // is set back before the check because a failing QVERIFY2 returns at once and would skip it.
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
    QVERIFY2(m_problems.isEmpty(), qPrintable(m_problems.join(QLatin1Char('\n'))));
}

void TextFitTest::languages()
{
    // The row is named after the language code, so a single language can be picked on the command
    // line.
    QTest::addColumn<QString>("language");
    for (const SupportedLanguage &language : supportedLanguages())
        QTest::newRow(qPrintable(language.code)) << language.code;
}

void TextFitTest::setLanguage()
{
    QFETCH(QString, language);
    // The translations are loaded before the language is chosen, and the comparison below catches
    // a code that was not taken over. Windows are built after this call, so they start out in the
    // right language.
    LanguageUtilities::instance()->loadTranslations();
    LanguageUtilities::instance()->setCurrentLanguage(language);
    QCOMPARE(LanguageUtilities::instance()->currentLanguage(), language);
}

void TextFitTest::expectFits(QWidget *window, const QString &state)
{
    // Let the layouts follow the texts just set.
    for (int i = 0; i < 3; ++i) {
        // Setting a text posts a layout request, and carrying it out can resize children that then
        // post requests of their own. One pass may thus leave old sizes behind, so it is repeated
        // three times. The null receiver delivers the requests of all objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }
    // The arg() call below takes the three strings together and fills them in one step, so a "%1"
    // inside a widget's text is not mistaken for a placeholder. An entry starts like "[zh_CN,
    // running]".
    const QString language = LanguageUtilities::instance()->currentLanguage();
    for (const QString &problem : clippedTexts(window))
        m_problems.append(QStringLiteral("[%1, %2] %3").arg(language, state, problem));
}

void TextFitTest::updateWindow_data() { languages(); }

void TextFitTest::updateWindow()
{
    setLanguage();
    UpdateWindowFixture fixture;
    QString errorText;
    QVERIFY2(fixture.start(&errorText), qPrintable(errorText));
    fixture.publish(fixture.release());
    // A window shown as the update mode shows it, its exit left to the test.
    const auto open = [&fixture](bool autoStart) {
        // Without autoStart the test itself moves the window on by emitting the backend's signals,
        // which needs no download. The paused case passes true because it wants a real update
        // under way. Returning a unique_ptr closes each window at the end of its block, before the
        // next one opens.
        auto window = std::make_unique<ExternalUpdateWindow>(fixture.parameters(), nullptr, autoStart);
        window->setExitHandler([](int) {});
        window->show();
        return window;
    };
    {
        const auto window = open(false);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The backend is a child of the window, so emitting its signals drives the window through
        // its own connections.
        auto *backend = window->findChild<ManifestUpdateBackend *>();
        expectFits(window.get(), QStringLiteral("start"));
        emit backend->statusChanged(QStringLiteral("当前状态: 正在比较本地与服务器文件清单"));
        emit backend->progressChanged(46);
        expectFits(window.get(), QStringLiteral("running"));
        emit backend->phaseChanged(1);
        emit backend->progressChanged(72);
        // The longest failure text arrives after progress and phase have moved, so the window has
        // to fit it next to what a half-finished update shows.
        emit backend->failedWithKind(ErrorKind::Network, longFailure());
        expectFits(window.get(), QStringLiteral("failed"));
    }
    {
        // A new window, because the one above has already been driven into its failed state.
        const auto window = open(false);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *backend = window->findChild<ManifestUpdateBackend *>();
        emit backend->phaseChanged(2);
        emit backend->progressChanged(100);
        emit backend->statusChanged(QStringLiteral("当前状态: 更新完成"));
        expectFits(window.get(), QStringLiteral("complete"));
    }
    {
        // Paused: a real update held in its download, then paused.
        fixture.stallBigFile();
        // The file has to be stalled before this call, since the window starts the update by
        // itself and the download could otherwise be over before the click on pause.
        const auto window = open(true);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // A request for the big file proves that the update has reached its download. Pausing
        // earlier would test another state.
        QVERIFY(QTest::qWaitFor(
            [&] { return fixture.server().requestCount(QStringLiteral("/pool/data/big.bin")) > 0; }, 20000));
        auto *pause = window->findChild<QPushButton *>(QStringLiteral("externalUpdatePauseButton"));
        pause->click();
        expectFits(window.get(), QStringLiteral("pausing"));
        // The "pausing" texts are checked straight after the click. The button being enabled again
        // is taken as the sign that the pause has taken effect, and only then are the "paused"
        // texts looked at.
        QVERIFY(QTest::qWaitFor([&] { return pause->isEnabled(); }, 20000));
        expectFits(window.get(), QStringLiteral("paused"));
    }
}

void TextFitTest::compactWindow_data() { languages(); }

void TextFitTest::compactWindow()
{
    setLanguage();
    UpdateWindowFixture fixture;
    QString errorText;
    QVERIFY2(fixture.start(&errorText), qPrintable(errorText));
    // The last argument keeps the update from starting, so no release is published here and all
    // states come from emitted signals.
    SimplicityUpdateWindow window(fixture.parameters(true), nullptr, false);
    window.setExitHandler([](int) {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *backend = window.findChild<ManifestUpdateBackend *>();
    emit backend->progressChanged(46);
    expectFits(&window, QStringLiteral("running"));
    emit backend->statusChanged(QStringLiteral("当前状态: 更新失败，正在回滚"));
    expectFits(&window, QStringLiteral("rolling back"));
    emit backend->finished(QStringLiteral("2.0.0"), true);
    // The finish button need not be there as soon as the signal has been emitted, so it is looked
    // up again on each try and tested for null before isVisible().
    QVERIFY(QTest::qWaitFor([&] {
        auto *finish = window.findChild<QPushButton *>(QStringLiteral("simplicityFinishButton"));
        return finish && finish->isVisible();
    }, 5000));
    expectFits(&window, QStringLiteral("finished"));
}

void TextFitTest::prompts_data() { languages(); }

// The message boxes: the download-issue prompt (both kinds), the cleanup
// notice and the compact window's failure box.
void TextFitTest::prompts()
{
    setLanguage();
    QWidget owner;
    // This size is the limit for the boxes: check() reports one that is wider than 460 pixels.
    owner.resize(460, 240);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    // A box is never wider than its window and sits centred on it.
    const auto check = [this](const QString &state) {
        // The returned function runs later, while a box is open, so it captures the state's name
        // by value; the reference passed to check() would be gone by then.
        return [this, state](QMessageBox *box) {
            expectFits(box, state);
            // The box is compared with the top-level window of its parent, so a box checked here
            // must have a parent.
            const QWidget *window = box->parentWidget()->window();
            // The whole box, with the title bar a system frame gives it.
            const QRect b = box->frameGeometry();
            const QRect w = window->geometry();
            // Twice the distance between the centres (odd sizes leave no rounding); two pixels off is centred.
            const int dx = qAbs(2 * b.x() + b.width() - 2 * w.x() - w.width());
            const int dy = qAbs(2 * b.y() + b.height() - 2 * w.y() - w.height());
            // For a window at x 100 that is 460 wide and a box 300 wide, x 182 gives dx 4 and
            // passes, while x 183 gives 6 and is reported. A box exactly as wide as the window
            // passes too. The report goes into m_problems, so the remaining boxes are still
            // checked.
            if (b.width() > w.width() || dx > 4 || dy > 4)
                m_problems.append(QStringLiteral("[%1, %2] box %3 over window %4")
                                      .arg(LanguageUtilities::instance()->currentLanguage(), state)
                                      .arg(QStringLiteral("%1,%2 %3x%4").arg(box->x()).arg(box->y())
                                               .arg(box->width()).arg(box->height()),
                                           QStringLiteral("%1,%2 %3x%4").arg(window->x()).arg(window->y())
                                               .arg(window->width()).arg(window->height())));
        };
    };
    // False asks for the network prompt and true for the storage prompt.
    for (bool storage : {false, true}) {
        ModalBoxDriver driver(QString(), 1, Qt::Key_Escape);
        // The check has to be in place before the prompt is called. seen is compared right after
        // the call with no wait, so the box must have been opened and answered within it.
        driver.beforeAnswer = check(storage ? QStringLiteral("storage prompt") : QStringLiteral("network prompt"));
        showDownloadIssuePrompt(&owner, storage);
        QCOMPARE(driver.seen.size(), 1);
    }
    {
        ModalBoxDriver driver(QString(), 1, Qt::Key_Escape);
        driver.beforeAnswer = check(QStringLiteral("cleanup notice"));
        showCleanupFailedDialog(&owner);
        QCOMPARE(driver.seen.size(), 1);
    }
    {
        UpdateWindowFixture fixture;
        QString errorText;
        QVERIFY2(fixture.start(&errorText), qPrintable(errorText));
        SimplicityUpdateWindow window(fixture.parameters(true), nullptr, false);
        window.setExitHandler([](int) {});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ModalBoxDriver driver(QString(), 1, Qt::Key_Escape);
        driver.beforeAnswer = check(QStringLiteral("compact failure box"));
        emit window.findChild<ManifestUpdateBackend *>()->failedWithKind(ErrorKind::Network, longFailure());
        // Here the box may open after the emit has returned, so the test waits for the driver to
        // see it. The driver has to live until then, since it is what closes the box.
        QVERIFY(QTest::qWaitFor([&] { return driver.seen.size() == 1; }, 5000));
    }
}

void TextFitTest::welcomeAndDevicePages_data() { languages(); }

void TextFitTest::welcomeAndDevicePages()
{
    QFETCH(QString, language);
    // The wizard takes its language from the saved selection.
    QSettings settings(QStringLiteral("Tandrel"), languageSettingsApplicationName());
    // The language has to be saved before WelcomePage is built, because that is when the saved
    // selection matters. setLanguage() alone would not put it there.
    settings.setValue(QStringLiteral("Language/Selected"), language);
    settings.sync();
    setLanguage();
    WelcomePage window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    expectFits(&window, QStringLiteral("welcome"));

    // The pages are shown directly instead of by walking through the wizard, and each is handed to
    // expectFits() as the root of its own check.
    DeviceChangePage *devices = window.devicePage();
    devices->show();
    devices->raise();
    expectFits(devices, QStringLiteral("devices, none selected"));
    int picked = 0;
    for (DeviceCard *card : devices->selection()->cards()) {
        // Hidden cards can't be clicked, and two picks are enough to see the texts for one and for
        // several devices. Further cards are passed over.
        if (!card->isVisible() || picked == 2)
            continue;
        QTest::mouseClick(card, Qt::LeftButton);
        ++picked;
        expectFits(devices, QStringLiteral("devices, %1 selected").arg(picked));
    }
    // If no card were visible, the loop would check nothing and still pass.
    QVERIFY(picked > 0);
    // The help button's popup (the e-mail one outside Chinese).
    auto *help = devices->findChild<QPushButton *>(QStringLiteral("helpButton"));
    QVERIFY(help);
    // No real pointer moves here, so an Enter event sent by hand stands for hovering over the
    // button.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(help, &enter);
    // A popup is a window of its own and no part of the page's visible area, so it is looked for
    // among the application's top-level widgets by its object name.
    for (QWidget *popup : QApplication::topLevelWidgets()) {
        if (popup->isVisible() && popup->objectName().startsWith(QLatin1String("help")))
            expectFits(popup, QStringLiteral("help popup ") + popup->objectName());
    }
    window.confirmPage()->show();
    window.confirmPage()->raise();
    expectFits(window.confirmPage(), QStringLiteral("confirmation, no content server"));
}

void TextFitTest::confirmPage_data() { languages(); }

void TextFitTest::confirmPage()
{
    setLanguage();
    TestServer server;
    QVERIFY(server.start());
    server.setResponse(QStringLiteral("/core.json"), TestResponse::ok("{}"));
    const QList<DeviceCatalogEntry> catalog = loadDeviceCatalog();
    QVERIFY(catalog.size() >= 3);
    // The entries are copied because the loop below gives them profiles of their own. The check
    // above makes sure that there are three.
    QList<DeviceCatalogEntry> devices = catalog.mid(0, 3);
    QJsonObject profiles;
    // Only the first two devices get a pack. The third gets a profile name below but no entry in
    // the profile data, so the page shows matched and unmatched devices together.
    for (int i = 0; i < 2; ++i) {
        devices[i].resolvedProfiles = QStringList{devices[i].name};
        const QString path = QStringLiteral("/packs/%1.zip").arg(devices[i].id);
        // The bodies are 2048 and 2049 bytes long, so the two packs differ in size.
        server.setResponse(path, TestResponse::ok(QByteArray(2048 + i, 'p')));
        // The checksum has the length of an MD5 in hex but does not belong to the body. That is
        // enough here, as this test loads the content list and never starts a job.
        profiles.insert(devices[i].name, QJsonObject{{QStringLiteral("FileUrl"), server.httpUrl(path).toString()},
                                                     {QStringLiteral("MD5"), QString(32, QLatin1Char('a'))}});
    }
    devices[2].resolvedProfiles = QStringList{devices[2].name};
    server.setResponse(QStringLiteral("/profile.json"),
                       TestResponse::ok(QJsonDocument(QJsonObject{{QStringLiteral("ProfileData"), profiles}}).toJson()));

    InstallContentSources sources;
    sources.coreManifestUrl = server.httpUrl(QStringLiteral("/core.json")).toString();
    sources.profileDataUrl = server.httpUrl(QStringLiteral("/profile.json")).toString();
    // The flow holds the manager and the page holds the flow. Declared in this order they are
    // destroyed in reverse, so neither pointer outlives its target.
    DownloadManager manager;
    InstallFlow flow(&manager, sources);
    InstallConfirmPage page(&flow);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // A long folder name puts the page's path text under strain as well.
    flow.setInstallDirectory(m_wizard.path(QStringLiteral("Programs/A rather long folder name for the install/TandrelLoom")));
    expectFits(&page, QStringLiteral("confirmation, loading"));
    flow.setDevices(devices);
    // The chips are rebuilt by hand after setDevices(), before the content is loaded, so the later
    // checks see three chips.
    page.rebuildDeviceChips();
    flow.loadInstallContent();
    // The enabled button alone is not enough: while sizes are still being asked for, the rows can
    // change their texts after the check.
    QVERIFY(QTest::qWaitFor([&] { return page.nextButton()->isEnabled() && flow.pendingSizeUrls().isEmpty(); },
                            10000));
    expectFits(&page, QStringLiteral("confirmation, packs matched"));
    // Three chips leave each name its room, and the content rows theirs: none of them scrolls.
    const QPair<QString, QString> scrolling[] = {{QStringLiteral("deviceChipName"), QStringLiteral("chip name")},
                                                 {QStringLiteral("installContentLabel"), QStringLiteral("content row")}};
    for (const auto &kind : scrolling) {
        for (MarqueeLabel *label : page.findChildren<MarqueeLabel *>(kind.first)) {
            // A scrolling label shows its text piece by piece, which here counts as not having
            // enough room. The report gives the label's width, to show how much it had.
            if (label->isScrolling())
                m_problems.append(QStringLiteral("[%1] %2 \"%3\" scrolls in %4 px")
                                      .arg(LanguageUtilities::instance()->currentLanguage(), kind.second, label->text())
                                      .arg(label->width()));
        }
    }

    // The same address now answers 404 and the same flow loads again, so the page has to go from
    // matched packs to no configuration without being rebuilt.
    server.setResponse(QStringLiteral("/profile.json"), TestResponse::error(404));
    flow.loadInstallContent();
    QVERIFY(QTest::qWaitFor([&] { return page.nextButton()->isEnabled(); }, 10000));
    expectFits(&page, QStringLiteral("confirmation, no configuration"));
}

void TextFitTest::downloadPage_data() { languages(); }

void TextFitTest::downloadPage()
{
    setLanguage();
    UpdateWindowFixture core;
    QString errorText;
    QVERIFY2(core.start(&errorText), qPrintable(errorText));
    core.publish(core.release());
    core.stallBigFile();
    // The pack stops after 1000 of its 100000 bytes, about one percent, so it can't finish while
    // the states below are checked.
    TestResponse held = TestResponse::ok(QByteArray(100000, 'r'));
    held.stallAfterBytes = 1000;
    held.stallMs = -1;
    core.server().setResponse(QStringLiteral("/packs/a.zip"), held);

    const QList<DeviceCatalogEntry> catalog = loadDeviceCatalog();
    QVERIFY(catalog.size() >= 2);
    const QList<DeviceCatalogEntry> devices = catalog.mid(0, 2);
    // This pack is filled in by hand instead of coming from profile data. Device id and profile
    // key must belong to the same device, and sizeBytes matches the length of the held body. The
    // second device stays without a pack.
    ResourcePackEntry pack;
    pack.deviceId = devices.at(0).id;
    pack.profileKey = devices.at(0).name;
    pack.fileUrl = core.server().httpUrl(QStringLiteral("/packs/a.zip")).toString();
    pack.md5 = QString(32, QLatin1Char('a'));
    pack.sizeBytes = 100000;

    DownloadManager manager;
    InstallFlow flow(&manager);
    DownloadProgressPage page(&flow);
    flow.setCoreManifestSource(core.server().httpUrl(QStringLiteral("/manifest.json")).toString());
    // Both handlers answer false in place of a real prompt and a real program start. A modal box
    // opened by the failures below would otherwise wait for an answer that nobody gives.
    page.setIssuePrompt([](QWidget *, bool) { return false; });
    page.setProgramLauncher([](const QString &) { return false; });
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // The job must be configured before startJob(); between the two calls the page already shows
    // its contents with nothing running, which is a state of its own.
    flow.configureJob(devices, {pack}, m_wizard.path(QStringLiteral("Programs/TandrelLoom")));
    expectFits(&page, QStringLiteral("download, configured"));
    flow.startJob();
    // The core update runs in the background. The request for the stalled file shows that it is
    // really downloading, and the stall keeps it there.
    QVERIFY(QTest::qWaitFor([&] { return core.server().requestCount(QStringLiteral("/pool/data/big.bin")) > 0; },
                            20000));
    expectFits(&page, QStringLiteral("download, running"));
    page.pauseButton()->click();
    expectFits(&page, QStringLiteral("download, paused"));
    // The two failures come from different sources: a pack reports through the download manager,
    // named by its address, and the core through the flow's backend. The second is added to the
    // first, so the last check sees both at once.
    emit manager.downloadFailedWithKind(pack.fileUrl, ErrorKind::Network, longFailure());
    expectFits(&page, QStringLiteral("download, pack failed"));
    emit flow.backend()->failedWithKind(ErrorKind::Network, longFailure());
    expectFits(&page, QStringLiteral("download, core failed"));
    flow.partialDownloadCleanup();

    // Everything done.
    InstallFlow doneFlow(&manager);
    DownloadProgressPage done(&doneFlow);
    // The product is put into the folder that configureJob() names below. With the core already
    // there and an empty pack list the job has nothing to fetch, so no server is set and nothing
    // is waited for after startJob(). If the two paths differed, the page would not reach its
    // complete state this way.
    const QString exe = m_wizard.installProduct(m_wizard.path(QStringLiteral("Installed/TandrelLoom")));
    QVERIFY(!exe.isEmpty());
    done.show();
    QVERIFY(QTest::qWaitForWindowExposed(&done));
    doneFlow.configureJob(devices, {}, m_wizard.path(QStringLiteral("Installed/TandrelLoom")));
    doneFlow.startJob();
    expectFits(&done, QStringLiteral("download, complete"));
}

// The class is declared in a .cpp file, so the code moc generates for it has to be included at the
// end, after the full class.
LOOM_WIDGET_TEST_MAIN(TextFitTest)
#include "tst_textfit.moc"
