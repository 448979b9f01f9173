#pragma once

#include "platform/clock.h"
#include "platform/config.h"

#include <QCoreApplication>
#include <QEvent>
#include <QProcessEnvironment>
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

// Puts the process's environment back as `saved` has it.
inline void restoreEnvironment(const QProcessEnvironment& saved)
{
    const QProcessEnvironment now = QProcessEnvironment::systemEnvironment();
    for (const QString& name : now.keys()) {
        if (!saved.contains(name))
            qunsetenv(name.toLocal8Bit().constData());
    }
    for (const QString& name : saved.keys()) {
        const QString value = saved.value(name);
        if (!now.contains(name) || now.value(name) != value)
            qputenv(name.toLocal8Bit().constData(), value.toLocal8Bit());
    }
}

// Runs every test of the binary inside the application object the caller
// made. Each test starts from the same process-wide state whatever ran
// before it in this process: what it left posted is delivered, the
// environment it changed is put back, the configuration it installed is
// taken from the environment again, and the clock is the system's.
inline int runTests(int& argc, char** argv)
{
    clearProxies();
    class OneTestAtATime : public ::testing::EmptyTestEventListener {
        void OnTestStart(const ::testing::TestInfo&) override
        {
            environment_ = QProcessEnvironment::systemEnvironment();
        }
        void OnTestEnd(const ::testing::TestInfo&) override
        {
            deliverPostedEvents();
            restoreEnvironment(environment_);
            platform::Config::reset();
            platform::Clock::useSystem();
        }
        QProcessEnvironment environment_;
    };
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new OneTestAtATime);
    const int result = RUN_ALL_TESTS();
    deliverPostedEvents();
    return result;
}

} // namespace testsupport
