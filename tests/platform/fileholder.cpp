// Holds files open for the in-use tests: opens every FILE for reading,
// maps every file after --map as a program image (Windows) without keeping a
// handle to it, prints "ready" and keeps everything until a line or the end
// of its standard input.

#include <QFile>
#include <QString>

#include <cstdio>
#include <memory>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

int main(int argc, char *argv[])
{
    std::vector<std::unique_ptr<QFile>> files;
    for (int i = 1; i < argc; ++i) {
        const QString name = QFile::decodeName(argv[i]);
        if (name == QLatin1String("--map") && i + 1 < argc) {
            const QString image = QFile::decodeName(argv[++i]);
#ifdef Q_OS_WIN
            // The loader keeps the image section and closes its own handle,
            // as for a program's DLL.
            if (!LoadLibraryExW(reinterpret_cast<const wchar_t *>(image.utf16()), nullptr,
                                LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
                std::fprintf(stderr, "cannot map %s: %lu\n", argv[i], GetLastError());
                return 1;
            }
#else
            std::fprintf(stderr, "--map is for Windows images: %s\n", argv[i]);
            return 2;
#endif
            continue;
        }
        files.push_back(std::make_unique<QFile>(name));
        if (!files.back()->open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
    return 0;
}
