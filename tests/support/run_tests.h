#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

namespace testsupport {

// Work a test left behind may have posted continuations to the main thread (a
// coroutine resumed through onMain, a deferred delete). They run before the
// next test and before the process ends, so each finds its owner gone and
// ends, rather than leaving its frame behind for the leak checker.
inline void deliverPostedEvents()
{
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The stand-in servers are all on loopback, and a proxy named in the
// environment of whoever runs the tests would carry their requests away
// (libcurl reads it, Qt does once told to, and so do the processes the tests
// start). Tests of proxies name their own.
inline void clearProxies()
{
    for (const char* name :
        { "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
        qunsetenv(name);
}

// Runs every test of the binary inside the application object the caller
// made, delivering what each test left posted.
inline int runTests(int& argc, char** argv)
{
    clearProxies();
    class PostedEvents : public ::testing::EmptyTestEventListener {
        void OnTestEnd(const ::testing::TestInfo&) override { deliverPostedEvents(); }
    };
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PostedEvents);
    const int result = RUN_ALL_TESTS();
    deliverPostedEvents();
    return result;
}

} // namespace testsupport
