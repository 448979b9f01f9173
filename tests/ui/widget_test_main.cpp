#include "ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <gtest/gtest.h>

namespace {

// As in the shared test main: continuations a test left behind run before the
// next test and before the process ends.
void deliverPostedEvents()
{
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class PostedEvents : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { deliverPostedEvents(); }
};

} // namespace

// The widget tests run inside a QApplication (offscreen) with the
// application's own theme, as the windows do.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Theme::apply(app);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PostedEvents);
    const int result = RUN_ALL_TESTS();
    deliverPostedEvents();
    return result;
}
