// Test entry: a Qt application object for event loops and queued signals, and a
// private home and configuration folder so that no test touches the real ones.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "support/test_env.h"

int main(int argc, char** argv) {
    tv::test::init_test_process();
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/.config"));
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
