// Owns a test nginx and nothing else: prints its process id and port, then
// waits to be killed (tst_nginxserver kills it and looks for its nginx).

#include "tests/support/nginxserver.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QTemporaryDir www;
    NginxServer nginx;
    QString error;
    if (!www.isValid() || !nginx.start(www.path(), &error)) {
        std::fprintf(stderr, "nginx-owner: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("nginx pid=%lld port=%u\n", static_cast<long long>(nginx.processId()), unsigned(nginx.port()));
    std::fflush(stdout);
    return application.exec();
}
