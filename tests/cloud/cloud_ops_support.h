#pragma once

// What the tests of the provider operations share: running a coroutine to
// its end on the test's thread, reading the CloudError it threw, and a test
// home whose settings point every provider at the local fakes.
#include "cloud/cloud_upload.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_google_drive.h"
#include "model/cloud_error.h"
#include "platform/clock_sleep.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <exception>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <vector>

namespace cloudtest {

// The waits the code under test asked for, in seconds, as the clock was
// stepped through them.
inline std::mutex& stepsLock()
{
    static std::mutex lock;
    return lock;
}
inline std::vector<double>& steppedWaits()
{
    static std::vector<double> waits;
    return waits;
}

// With a manual clock, steps it to the wake of the sleep under way, if any,
// and records how long that sleep asked to wait (to the millisecond: the
// clock's sums are not exact). A sleep already due is left to end by itself.
inline void stepToNextWake()
{
    if (!platform::Clock::isManual())
        return;
    const auto wake = platform::nextWake();
    if (!wake)
        return;
    const double left = wake->since(platform::Clock::monotonic());
    if (left < 0.0005)
        return;
    {
        std::lock_guard lock(stepsLock());
        steppedWaits().push_back(std::round(left * 1000.0) / 1000.0);
    }
    platform::Clock::advance(left + 0.001);
}

// Runs `task` to its end; with a manual clock, every sleep in it is stepped
// through at once.
template <typename T> T run(QCoro::Task<T> task, std::exception_ptr* error = nullptr)
{
    std::optional<T> out;
    bool done = false;
    [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* error, bool* done) -> QCoro::Task<> {
        try {
            *out = co_await std::move(t);
        } catch (...) {
            if (error)
                *error = std::current_exception();
            else
                ADD_FAILURE() << "threw";
        }
        *done = true;
    }(std::move(task), &out, error, &done);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            stepToNextWake();
            return done;
        },
        120000));
    return out.value_or(T {});
}

inline void runVoid(QCoro::Task<> task, std::exception_ptr* error = nullptr)
{
    run(
        [](QCoro::Task<> t) -> QCoro::Task<int> {
            co_await std::move(t);
            co_return 0;
        }(std::move(task)),
        error);
}

struct Flags {
    QString message;
    bool gone = false;
    bool full = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Flags& f)
{
    return os << '"' << f.message.toStdString() << "\" gone=" << f.gone << " full=" << f.full;
}

inline Flags errorOf(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CloudError& e) {
        return { e.message(), e.gone(), e.full() };
    } catch (const Cloud::NetworkError& e) {
        if (qEnvironmentVariableIsSet("KESTROVE_TEST_VERBOSE"))
            qWarning("network error %d: %s", e.code(), qPrintable(e.message()));
        return { QStringLiteral("network error") };
    } catch (const KestroveError& e) {
        return { QStringLiteral("other: ") + e.message() };
    } catch (...) {
        return { QStringLiteral("not a CloudError") };
    }
    return { QStringLiteral("no error") };
}

template <typename T> Flags failure(QCoro::Task<T> task)
{
    std::exception_ptr error;
    run(std::move(task), &error);
    return errorOf(error);
}

inline Flags failureVoid(QCoro::Task<> task)
{
    std::exception_ptr error;
    runVoid(std::move(task), &error);
    return errorOf(error);
}

// The process's test-cloud folder, named to the provider for the test that
// asks (each test starts with the configuration read afresh): every test of
// this executable shares one, each in folders of its own.
inline const QString& testCloudDir()
{
    static QTemporaryDir dir;
    static const QString path = dir.path();
    testsupport::configure([&](platform::Config& c) { c.cloudTestDir = path; });
    return path;
}

// A test home whose settings send each provider to its fake, on a manual
// clock that run() steps through every wait asked for.
class CloudOpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testCloudDir();
        ASSERT_TRUE(home.isValid());
        testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
        using platform::UserDefaults::setValue;
        setValue("kestrove.googleAPIBase", google.base());
        setValue("kestrove.googleDownloadBase", google.base());
        setValue("kestrove.dropboxAPIBase", dropbox.base());
        setValue("kestrove.dropboxContentBase", dropbox.base());
        setValue("kestrove.dropboxDirectBase", dropbox.base());
        googleToken = QString::fromStdString(google.issueAccessToken());
        dropboxToken = QString::fromStdString(dropbox.issueAccessToken());
        clearWaits();
        platform::Clock::setManual(platform::Clock::now());
    }
    void TearDown() override { platform::Clock::useSystem(); }

    QString tokenOf(CloudProvider p) const
    {
        return p == CloudProvider::google ? googleToken
            : p == CloudProvider::dropbox ? dropboxToken
                                          : QStringLiteral("test");
    }
    CloudUpload::TokenSource tokenSource(CloudProvider p) const
    {
        const QString t = tokenOf(p);
        return [t]() -> QCoro::Task<QString> { co_return t; };
    }
    std::vector<double> waits()
    {
        std::lock_guard lock(stepsLock());
        return steppedWaits();
    }
    void clearWaits()
    {
        std::lock_guard lock(stepsLock());
        steppedWaits().clear();
    }

    QTemporaryDir home;
    fakes::FakeGoogleDrive google;
    fakes::FakeDropbox dropbox;
    QString googleToken;
    QString dropboxToken;
};

} // namespace cloudtest
