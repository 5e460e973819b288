#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// What the installed product knows of itself: the folder it runs from and
// what the downloader recorded there.
struct SampleProductInstallation
{
    QString installDirectory; // the folder holding this executable
    QString installBasePath;  // its parent, as the downloader's command line wants it
    QString version;          // "installedVersion" of the installed manifest, empty if none
    qint64 releaseId = -1;    // "releaseId", -1 if none
    QString releaseNote;      // release.txt beside the executable, if any
    int launchCount = 0;      // kept in settings/user.ini, a file of the user's that updates keep

    static SampleProductInstallation read(const QString &installDirectory);
    // Counts this start in settings/user.ini.
    void recordLaunch();
};

// Starts an update the way the product does: the downloader is copied out of
// the installation folder first, so that it can replace the copy inside.
// copyPath receives the temporary copy that was started (may be null).
bool startDownloaderUpdate(const SampleProductInstallation &installation, const QString &languageCode,
                           bool simplicity, QString *copyPath, QString *errorText);

class SampleProductWindow : public QWidget
{
    Q_OBJECT
public:
    SampleProductWindow(const SampleProductInstallation &installation, const QString &languageCode,
                        QWidget *parent = nullptr);

private:
    void requestUpdate(bool simplicity);

    SampleProductInstallation m_installation;
    QString m_languageCode;
    QLabel *m_statusLabel = nullptr;
};
