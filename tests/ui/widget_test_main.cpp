#include "support/run_tests.h"
#include "ui/theme.h"

#include <QApplication>

// The widget tests run inside a QApplication (offscreen) with the
// application's own theme, as the windows do.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // As in the application: closing the last window does not quit. With the
    // default, a test that ran the application's loop left a quit posted
    // when its windows closed, and it ended the first event loop of the next
    // test and every one after.
    app.setQuitOnLastWindowClosed(false);
    Theme::apply(app);
    return testsupport::runTests(argc, argv);
}
