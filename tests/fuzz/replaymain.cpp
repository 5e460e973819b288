// Runs a fuzz target once on every kept input of its folder (or of the
// folder given as the argument), as the normal test suite does.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[])
{
    const QDir folder(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(LOOM_FUZZ_INPUTS));
    const QStringList inputs = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    if (inputs.isEmpty()) {
        std::fprintf(stderr, "no inputs to replay in %s\n", qPrintable(folder.path()));
        return 1;
    }
    for (const QString &name : inputs) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        const QByteArray bytes = file.readAll();
        std::fprintf(stdout, "replay %s (%d bytes)\n", qPrintable(name), int(bytes.size()));
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    }
    std::fprintf(stdout, "%d inputs replayed\n", int(inputs.size()));
    return 0;
}
