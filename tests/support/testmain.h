#pragma once

#include "platform/processend.h"
#include "tests/support/temporaryhome.h"

#include <QCoreApplication>
#include <QtTest>

// A test program's main without a GUI: no display and no platform plugin are
// needed. The process gets its own temporary home, created before the
// application object so Qt's standard paths are derived from it. The end
// is the programs' own (finishProcess).
#define LOOM_TEST_MAIN(TestObject)                                           \
    static int loomRunTests(int argc, char *argv[])                          \
    {                                                                        \
        TemporaryHome home;                                                  \
        if (!home.isValid())                                                 \
            return 1;                                                        \
        QCoreApplication app(argc, argv);                                    \
        TestObject tc;                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                           \
        return QTest::qExec(&tc, argc, argv);                                \
    }                                                                        \
    int main(int argc, char *argv[]) { return finishProcess(loomRunTests(argc, argv)); }
