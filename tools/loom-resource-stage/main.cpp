// Archive expansion child of the resource archive job: validates every entry
// of CV_RESOURCE_ZIP, then expands it into CV_RESOURCE_STAGE. Exit code 0 on
// success; otherwise 1 with the first violation on standard error (UTF-8).
// The downloader runs the same code in its own internal mode; this front end
// serves the tests and the command line.

#include "archivestage.h"

int main()
{
    return runResourceStageChild();
}
