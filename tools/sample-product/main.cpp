// A small program that plays the installed product in the demo and the
// end-to-end tests: it shows what is installed, starts an update the way the
// product does, and closes on the close request sent before a commit.

#include "productplatform.h"
#include "sampleproductwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QTextStream>

namespace {

// Tests and the demo learn that the product ran, and how, from this file.
void record(const QString &line)
{
    const QString path = qEnvironmentVariable("LOOM_SAMPLE_PRODUCT_RECORD");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        QTextStream(&file) << line << '\n';
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrel Loom"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tandrel Loom (demo product)"));
    parser.addHelpOption();
    const QCommandLineOption languageOption(QStringLiteral("language"),
                                            QStringLiteral("Language passed to the downloader."),
                                            QStringLiteral("code"), QLocale::system().name());
    const QCommandLineOption updateOption(QStringLiteral("update"),
                                          QStringLiteral("Start an update at once, as the Update button does."));
    const QCommandLineOption compactOption(QStringLiteral("update-compact"),
                                           QStringLiteral("Start an update in the compact window at once."));
    parser.addOptions({languageOption, updateOption, compactOption});
    parser.process(application);

    SampleProductInstallation installation = SampleProductInstallation::read(QApplication::applicationDirPath());
    record(QStringLiteral("started pid=%1 version=%2 release=%3 arguments=%4")
               .arg(QApplication::applicationPid())
               .arg(installation.version)
               .arg(installation.releaseId)
               .arg(QApplication::arguments().mid(1).join(QLatin1Char(' '))));

    const QString languageCode = parser.value(languageOption);
    if (parser.isSet(updateOption) || parser.isSet(compactOption)) {
        QString copy;
        QString errorText;
        if (!startDownloaderUpdate(installation, languageCode, parser.isSet(compactOption), &copy, &errorText)) {
            QTextStream(stderr) << errorText << '\n';
            return 1;
        }
        record(QStringLiteral("update started copy=") + copy);
        return 0;
    }

    watchCloseRequests([] { record(QStringLiteral("close requested")); });
    installation.recordLaunch();
    SampleProductWindow window(installation, languageCode);
    window.show();
    const int code = application.exec();
    record(QStringLiteral("closed"));
    return code;
}
