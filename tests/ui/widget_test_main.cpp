#include "support/run_tests.h"
#include "ui/theme.h"

#include <QApplication>

// The widget tests run inside a QApplication (offscreen) with the
// application's own theme, as the windows do.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Theme::apply(app);
    return testsupport::runTests(argc, argv);
}
