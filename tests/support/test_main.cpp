#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test binary runs inside a QCoreApplication so onMain, timers and
// coroutines behave as in the application.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
