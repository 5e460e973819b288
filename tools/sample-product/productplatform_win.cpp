#include "productplatform.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFileInfo>
#include <QObject>
#include <QWidget>

namespace {

// The close message on a top-level window reaches Qt as a close event; the
// window then closes and the last window closed ends the event loop.
class CloseRequestFilter : public QObject
{
public:
    explicit CloseRequestFilter(std::function<void()> onRequest)
        : QObject(qApp), m_onRequest(std::move(onRequest))
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close && !m_seen && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->isWindow()) {
            m_seen = true;
            m_onRequest();
        }
        return false;
    }

private:
    std::function<void()> m_onRequest;
    bool m_seen = false;
};

// The Qt plugin folders the downloader loads from (the window system, style,
// picture and icon formats).
const char *const kPluginFolders[] = {"platforms", "styles", "imageformats", "iconengines"};

} // namespace

void watchCloseRequests(std::function<void()> onRequest)
{
    qApp->installEventFilter(new CloseRequestFilter(std::move(onRequest)));
}

QStringList downloaderRuntimeFiles(const QString &installDirectory)
{
    const QDir folder(installDirectory);
    QStringList files = folder.entryList({QStringLiteral("*.dll")}, QDir::Files, QDir::Name);
    for (const char *plugins : kPluginFolders) {
        const QString name = QString::fromLatin1(plugins);
        QDirIterator it(folder.filePath(name), {QStringLiteral("*.dll")}, QDir::Files);
        while (it.hasNext())
            files << name + QLatin1Char('/') + QFileInfo(it.next()).fileName();
    }
    return files;
}
