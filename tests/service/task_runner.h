#pragma once

#include "platform/kestrove_error.h"
#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>
#include <optional>

namespace testsupport {

// Runs a task to its end on the event loop and gives its value.
template <typename T> T runTask(QCoro::Task<T> task, int timeoutMs = 30000)
{
    std::optional<T> out;
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> { out.emplace(co_await std::move(t)); };
    wrapper(std::move(task));
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, timeoutMs));
    return std::move(*out);
}

// Runs a task that gives nothing; the error text when it threw.
inline std::optional<QString> runThrowing(QCoro::Task<> task, int timeoutMs = 30000)
{
    bool done = false;
    std::optional<QString> error;
    auto wrapper = [&](QCoro::Task<> t) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const KestroveError& e) {
            error = e.message();
        }
        done = true;
    };
    wrapper(std::move(task));
    EXPECT_TRUE(waitFor([&] { return done; }, timeoutMs));
    return error;
}

} // namespace testsupport
