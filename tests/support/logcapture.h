#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the messages logged while it is alive, from every thread, and
// hands them back in order. Install one at a time (in a test function, or in
// initTestCase for the whole program); it puts the previous handler back when
// it ends. Lookups never fail on a missing line: first() returns a note that
// names what is missing, so a comparison against it fails the test cleanly.
class LogCapture
{
public:
    // Quiet keeps the captured messages out of the test output; PassOn also
    // hands them to the previous handler (QtTest's, which prints them and
    // matches them against QTest::ignoreMessage()).
    enum Mode { Quiet, PassOn };

    explicit LogCapture(Mode mode = Quiet);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every message, or only those of one kind.
    QStringList lines() const;
    QStringList lines(QtMsgType type) const;
    // Every message, each prefixed with its kind: "D|", "I|", "W|", "C|" or "F|".
    QStringList typedLines() const;
    // The messages that contain text.
    QStringList containing(const QString &text) const;
    // The first message that contains text, else "(no message contains: <text>)".
    QString first(const QString &text) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    struct Entry
    {
        QtMsgType type;
        QString text;
    };
    mutable QMutex m_mutex;
    QList<Entry> m_entries;
    QtMessageHandler m_previous = nullptr;
    Mode m_mode;
};
