/*
 * Drives the download-issue prompt and the cleanup-failure notice as real modal boxes and checks
 * their texts, buttons, return values, log lines and painting. A ModalBoxDriver is created before
 * each box opens, since the call under test returns only once the box is answered; what the driver
 * saw is examined afterwards. Log checks read one shared capture that is emptied before each test,
 * while the prompt number keeps rising across the whole process. Expected numbers are therefore
 * worked out from the first line captured and never hard-coded.
 */
#include "app/languageutilities.h"
#include "app/runlog.h"
#include "tests/support/logcapture.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/modalboxdriver.h"
#include "ui/update/downloadissueprompt.h"

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The program's warnings among the captured messages; the offscreen
// platform's own notice about size hints is not the program's output.
QStringList programWarnings(const LogCapture &log)
{
    QStringList warnings;
    for (const QString &message : log.lines(QtWarningMsg)) {
        if (!message.contains(QLatin1String("propagateSizeHints")))
            warnings << message;
    }
    return warnings;
}

// The prompt's own lines among the captured warnings.
QStringList promptLines(const LogCapture &log)
{
    QStringList lines;
    for (const QString &message : programWarnings(log)) {
        if (message.startsWith(QStringLiteral("[下载异常]")))
            lines << message;
    }
    return lines;
}

// The number the next prompt will carry: the count is process-wide, so it
// depends on the tests that ran before.
int promptNumber(const QStringList &lines)
{
    // value(0) gives an empty string for an empty list, so a missing line ends as -1 instead of an
    // out-of-range access. A line holding "prompt= 3 type= network" gives 3. Callers check for at
    // least 1 before relying on the result.
    const QRegularExpressionMatch shown = QRegularExpression(QStringLiteral("prompt= (\\d+) ")).match(lines.value(0));
    return shown.hasMatch() ? shown.captured(1).toInt() : -1;
}

} // namespace

class DownloadIssuePromptTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void threePromptsAreCountedAndLogged();
    void boxOffersRetryAndExit_data();
    void boxOffersRetryAndExit();
    void escapeCountsAsExit();
    void promptKeepsRunLogAfterRetry();
    void cleanupNoticeHasOneButtonAndLogsNothing();
    void opaqueOverATransparentPage();

private:
    // Held by pointer so that capturing starts in initTestCase and stops in cleanupTestCase, not
    // with the lifetime of the test object.
    std::unique_ptr<LogCapture> m_log;
};

void DownloadIssuePromptTest::initTestCase()
{
    m_log = std::make_unique<LogCapture>(LogCapture::PassOn);
}

void DownloadIssuePromptTest::cleanupTestCase()
{
    m_log.reset();
}

void DownloadIssuePromptTest::init()
{
    // Runs before every test and every data row, so the tests can address captured lines by
    // position, counting from their own first prompt.
    m_log->clear();
    LanguageUtilities::instance()->loadTranslations();
    // The English data row leaves the language switched; without this reset, later tests would
    // look for Chinese button texts that are not shown.
    LanguageUtilities::instance()->setCurrentLanguage(QStringLiteral("zh_CN"));
}

void DownloadIssuePromptTest::threePromptsAreCountedAndLogged()
{
    QWidget parent;
    // The count of 2 covers both retried prompts below; the last prompt gets its own driver
    // because it needs a different answer.
    ModalBoxDriver driver(QStringLiteral("继续重试"), 2);
    QCOMPARE(showDownloadIssuePrompt(&parent, false), true);
    QCOMPARE(showDownloadIssuePrompt(&parent, true), true);
    ModalBoxDriver exitDriver(QStringLiteral("退出更新"));
    QCOMPARE(showDownloadIssuePrompt(&parent, false), false);

    const QStringList lines = promptLines(*m_log);
    const int first = promptNumber(lines);
    // Stops here on the -1 of an unmatched line and prints what was captured, which is clearer
    // than a failed list comparison.
    QVERIFY2(first >= 1, qPrintable(lines.join(QLatin1Char('\n'))));
    // Comparing the whole list fixes the order and also rules out extra prompt lines. With first
    // at 4, the numbers must run 4, 4, 5, 5, 6, 6: one shown line and one choice line per prompt.
    QCOMPARE(lines, (QStringList{
        QStringLiteral("[下载异常][弹窗显示] prompt= %1 type= network").arg(first),
        QStringLiteral("[下载异常][用户选择] prompt= %1 action= retry").arg(first),
        QStringLiteral("[下载异常][弹窗显示] prompt= %1 type= storage").arg(first + 1),
        QStringLiteral("[下载异常][用户选择] prompt= %1 action= retry").arg(first + 1),
        QStringLiteral("[下载异常][弹窗显示] prompt= %1 type= network").arg(first + 2),
        QStringLiteral("[下载异常][用户选择] prompt= %1 action= exit").arg(first + 2),
    }));
}

void DownloadIssuePromptTest::boxOffersRetryAndExit_data()
{
    // The column names and types must match the QFETCH calls in the test function.
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("storageFailure");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("retry");
    QTest::addColumn<QString>("exit");
    QTest::newRow("network, chinese") << QStringLiteral("zh_CN") << false << QStringLiteral("下载遇到问题")
                                      << QStringLiteral("当前网络连接不稳定，下载可能较慢。请检查网络后继续重试。")
                                      << QStringLiteral("继续重试") << QStringLiteral("退出更新");
    QTest::newRow("storage, english")
        << QStringLiteral("en") << true << QStringLiteral("Download problem")
        << QStringLiteral("Unable to write the downloaded file. Check the free space and write permissions on the "
                          "installation drive.")
        << QStringLiteral("Retry") << QStringLiteral("Exit update");
}

void DownloadIssuePromptTest::boxOffersRetryAndExit()
{
    QFETCH(QString, language);
    QFETCH(bool, storageFailure);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, retry);
    QFETCH(QString, exit);
    // Replaces the language set by init, and must come before the prompt is shown so that the box
    // carries this row's texts.
    LanguageUtilities::instance()->setCurrentLanguage(language);

    QWidget parent;
    ModalBoxDriver driver(exit);
    // The parent can only be compared while the box is open. A failing QCOMPARE returns from the
    // lambda alone, so the box is still answered while the failure is recorded.
    driver.beforeAnswer = [&parent](QMessageBox *box) { QCOMPARE(box->parentWidget(), &parent); };
    QCOMPARE(showDownloadIssuePrompt(&parent, storageFailure), false);
    QCOMPARE(driver.seen.size(), 1);
    const ModalBoxDriver::Seen &box = driver.seen.first();
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttonTexts.size(), 2);
    // Buttons are looked up by text, so their order does not matter. These two checks also keep
    // indexOf below from yielding -1 as an index into roles.
    QVERIFY(box.buttonTexts.contains(retry));
    QVERIFY(box.buttonTexts.contains(exit));
    QCOMPARE(box.roles.at(box.buttonTexts.indexOf(retry)), QMessageBox::AcceptRole);
    QCOMPARE(box.roles.at(box.buttonTexts.indexOf(exit)), QMessageBox::RejectRole);
    QCOMPARE(box.defaultButtonText, retry);
    QCOMPARE(box.escapeButtonText, exit);
}

void DownloadIssuePromptTest::escapeCountsAsExit()
{
    QWidget parent;
    // With no button text, the driver answers by key, which exercises the box's escape button
    // instead of a click.
    ModalBoxDriver driver(QString(), 1, Qt::Key_Escape);
    QCOMPARE(showDownloadIssuePrompt(&parent, true), false);
    QCOMPARE(driver.seen.size(), 1);
    const QStringList lines = promptLines(*m_log);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(1).endsWith(QStringLiteral(" action= exit")), qPrintable(lines.at(1)));

    // Return takes the default button: retry.
    ModalBoxDriver enterDriver(QString(), 1, Qt::Key_Return);
    QCOMPARE(showDownloadIssuePrompt(&parent, false), true);
}

void DownloadIssuePromptTest::promptKeepsRunLogAfterRetry()
{
    QTemporaryDir logDir;
    QVERIFY(logDir.isValid());
    // Declared outside the block because the path is needed after the RunLog is destroyed; the
    // file is checked only once the log has closed.
    QString logPath;
    {
        RunLog log(logDir.path());
        QVERIFY2(log.isActive(), qPrintable(log.errorString()));
        logPath = log.filePath();
        QWidget parent;
        ModalBoxDriver driver(QStringLiteral("继续重试"));
        QCOMPARE(showDownloadIssuePrompt(&parent, false), true);
    }
    QVERIFY2(QFile::exists(logPath), "a run that showed the prompt keeps its log");
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    QVERIFY(content.contains(QStringLiteral("[下载异常][用户选择] prompt= ")));
    QVERIFY(content.contains(QStringLiteral("[日志] 更新失败或出现下载异常提示，保留本次运行日志。")));
}

void DownloadIssuePromptTest::cleanupNoticeHasOneButtonAndLogsNothing()
{
    QWidget parent;
    // An ordinary prompt first, to learn the current count that the notice must leave unchanged.
    ModalBoxDriver before(QStringLiteral("退出更新"));
    QCOMPARE(showDownloadIssuePrompt(&parent, false), false);
    const int countBefore = promptNumber(promptLines(*m_log));
    QVERIFY(countBefore >= 1);
    m_log->clear();

    ModalBoxDriver driver(QString(), 1, Qt::Key_Escape);
    showCleanupFailedDialog(&parent);
    QCOMPARE(driver.seen.size(), 1);
    const ModalBoxDriver::Seen &box = driver.seen.first();
    QCOMPARE(box.title, QStringLiteral("下载遇到问题"));
    QCOMPARE(box.text, QStringLiteral("无法完全清理更新暂存文件或恢复更新状态，请重新打开下载器或联系客服。"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttonTexts, QStringList{QStringLiteral("退出更新")});
    QCOMPARE(box.roles, QList<QMessageBox::ButtonRole>{QMessageBox::RejectRole});
    QCOMPARE(box.escapeButtonText, QStringLiteral("退出更新"));
    // Uses programWarnings, not promptLines, so a warning without the prompt's prefix would fail
    // the test too.
    QCOMPARE(programWarnings(*m_log), QStringList());

    // Not counted either: the next prompt continues the count of the earlier ones.
    ModalBoxDriver promptDriver(QStringLiteral("退出更新"));
    QCOMPARE(showDownloadIssuePrompt(&parent, false), false);
    QCOMPARE(promptLines(*m_log).value(0),
             QStringLiteral("[下载异常][弹窗显示] prompt= %1 type= network").arg(countBefore + 1));
}

// The wizard's pages are styled "background: transparent;", which every child
// inherits; the prompt over them must still paint its own background, or it
// shows black (no compositor) or see-through.
void DownloadIssuePromptTest::opaqueOverATransparentPage()
{
    QWidget page;
    page.setStyleSheet(QStringLiteral("background: transparent;"));
    QImage shown;
    ModalBoxDriver driver(QStringLiteral("退出更新"));
    QList<QRect> buttons;
    driver.beforeAnswer = [&shown, &buttons](QMessageBox *box) {
        // The picture and button rectangles are copied out while the box is open, for checking
        // after the call returns. mapTo gives positions relative to the box, the same origin as
        // the grabbed image.
        shown = box->grab().toImage();
        for (QAbstractButton *button : box->buttons())
            buttons.append(QRect(button->mapTo(box, QPoint(0, 0)), button->size()));
    };
    QCOMPARE(showDownloadIssuePrompt(&page, false), false);
    QCOMPARE(buttons.size(), 2);
    QVERIFY(!shown.isNull());
    // A corner of the box lies outside its icon, text and buttons; a button
    // shows a light face left of its text, not black.
    QCOMPARE(qAlpha(shown.pixel(2, 2)), 255);
    // Alpha alone would accept opaque black, so brightness is checked as well; qGray runs from 0
    // for black to 255 for white.
    QVERIFY(qGray(shown.pixel(2, 2)) > 200);
    for (const QRect &button : buttons) {
        // Samples 5 pixels inside the left edge at mid-height, clear of the border and the centred
        // text. A button at x 100, y 60, 24 high is read at (105, 71).
        const QRgb face = shown.pixel(button.left() + 5, button.center().y());
        QCOMPARE(qAlpha(face), 255);
        QVERIFY2(qGray(face) > 200, qPrintable(QColor(face).name()));
    }
}

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included after the class
// for the meta-object to be built.
LOOM_WIDGET_TEST_MAIN(DownloadIssuePromptTest)
#include "tst_downloadissueprompt.moc"
