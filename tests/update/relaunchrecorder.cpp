// Stands in for a newer downloader in the self-update tests: a real program
// of this machine carrying a version note. It records its working folder and
// arguments, one per line, in $LOOM_RECORD_FILE.

#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef _WIN32
#include <direct.h>
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

int main(int argc, char **argv)
{
    const char *record = std::getenv("LOOM_RECORD_FILE");
    if (!record)
        return 2;
    const std::string partial = std::string(record) + ".part";
    std::FILE *out = std::fopen(partial.c_str(), "w");
    if (!out)
        return 3;
    char folder[4096];
    if (getcwd(folder, sizeof folder))
        std::fprintf(out, "%s\n", folder);
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return std::rename(partial.c_str(), record) == 0 ? 0 : 4;
}
