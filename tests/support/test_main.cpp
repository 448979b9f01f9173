#include "support/run_tests.h"

#include <QCoreApplication>

// Every test binary runs inside a QCoreApplication so onMain, timers and
// coroutines behave as in the application.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return testsupport::runTests(argc, argv);
}
