#pragma once

#include <QByteArray>
#include <QString>

// Tests run as root, so permissions never make a write fail. A per-process
// file-size limit does: the current test function is run again in a child of
// this test program whose limit is `blocks` 512-byte blocks, with SIGXFSZ
// ignored so the write fails with EFBIG instead of killing the process.
struct FileSizeLimitedRun
{
    bool skipped = false; // the limit could not be set here
    bool passed = false;  // the child ran the test function and it passed
    QByteArray output;    // the child's, or why the limit could not be set
};

bool isFileSizeLimitedChild();
FileSizeLimitedRun runCurrentTestWithFileSizeLimit(int blocks);

// Put first in a test function: in the parent it runs the child and checks
// its outcome; in the child the rest of the function runs under the limit.
#define LOOM_RUN_WITH_FILE_SIZE_LIMIT(blocks)                                       \
    do {                                                                            \
        if (!isFileSizeLimitedChild()) {                                            \
            const FileSizeLimitedRun limitedRun = runCurrentTestWithFileSizeLimit(blocks); \
            if (limitedRun.skipped)                                                 \
                QSKIP(limitedRun.output.constData());                               \
            QVERIFY2(limitedRun.passed, limitedRun.output.constData());             \
            return;                                                                 \
        }                                                                           \
    } while (false)
