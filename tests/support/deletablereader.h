#pragma once

#include <QByteArray>
#include <QString>

// A reading handle on a file that lets others delete the file meanwhile (a
// QFile holding it open stops that on Windows). What was written before the
// deletion stays readable through it; on Windows the deleted file goes with
// the last handle, so close it before asking whether the file still exists.
class DeletableReader
{
public:
    DeletableReader() = default;
    ~DeletableReader();
    DeletableReader(const DeletableReader &) = delete;
    DeletableReader &operator=(const DeletableReader &) = delete;

    bool open(const QString &path);
    void close();
    QString fileName() const { return m_path; }
    // The whole content so far, from the start.
    QByteArray readAll();

private:
    QString m_path;
    void *m_handle = nullptr; // a HANDLE on Windows, a QFile elsewhere
};
