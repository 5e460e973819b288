#pragma once

#include <QList>
#include <QProcess>
#include <QString>

// A QProcess whose program ends with the test process that started it: on
// Linux the child asks for SIGKILL when its parent goes, so a test killed by
// a timeout or a signal leaves no server behind (and none holding ctest's
// output). The signal follows the thread that called start(): start it from
// a thread that lives as long as the program should.
class BoundProcess : public QProcess
{
public:
    explicit BoundProcess(QObject *parent = nullptr);

protected:
    void setupChildProcess() override;

private:
    qint64 m_parentPid = 0;
};

// Programs started detached (double fork, new session) are handed to the init
// process once their starter ends, out of a test's reach. After
// adoptDetachedDescendants() they are handed to this process instead, which
// can then see and end them. False where the system offers no such thing.
bool adoptDetachedDescendants();

// The children of this process that still run (zombies left out), with the
// image each runs; a process whose image cannot be read has an empty path.
struct ChildProcess
{
    qint64 pid = 0;
    QString imagePath;
};
QList<ChildProcess> runningChildProcesses();

// Kills every running child of this process whose image lies inside folder
// and reaps it, again and again until none is left (one may start another
// while it is being ended). Only for children no QProcess manages. Returns
// how many were ended.
int endChildProcessesIn(const QString &folder);
