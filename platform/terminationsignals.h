#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (shutdown, log-out, Ctrl+C, kill) into a
// Qt signal on the thread that owns the object, so a running update can stop
// the way a user cancel does - cleaned up or rolled back - instead of dying
// half-way through. One object at a time; the default actions come back when
// it is destroyed. On Windows the console control events (Ctrl+C, Ctrl+Break,
// closing the console, log-off, shutdown) take their place.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // False when the handlers could not be installed (another object holds
    // them, or no pipe could be made); the signals then keep their default.
    bool isActive() const { return m_active; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr; // the signal pipe, on Linux
    bool m_active = false;
};
