#pragma once

#include "tests/support/temporaryhome.h"

#include <QApplication>
#include <QtTest>

// The same as LOOM_TEST_MAIN for tests that create widgets or fonts: a
// QApplication (run with QT_QPA_PLATFORM=offscreen, see tests/CMakeLists.txt).
#define LOOM_WIDGET_TEST_MAIN(TestObject)                                    \
    int main(int argc, char *argv[])                                         \
    {                                                                        \
        TemporaryHome home;                                                  \
        if (!home.isValid())                                                 \
            return 1;                                                        \
        QApplication app(argc, argv);                                        \
        TestObject tc;                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                           \
        return QTest::qExec(&tc, argc, argv);                                \
    }
