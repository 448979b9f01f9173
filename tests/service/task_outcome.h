#pragma once

#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <exception>
#include <gtest/gtest.h>
#include <optional>

// Runs a coroutine to its end on the event loop: its value, or the error it
// threw (outcomeOf); or just to its end (finish).
template <typename T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T> TaskOutcome<T> outcomeOf(QCoro::Task<T> task, int timeoutMs = 30000)
{
    TaskOutcome<T> out;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> t, TaskOutcome<T>* out, bool* done) -> QCoro::Task<> {
        try {
            out->value = co_await std::move(t);
        } catch (...) {
            out->error = std::current_exception();
        }
        *done = true;
    };
    wrapper(std::move(task), &out, &done);
    EXPECT_TRUE(testsupport::waitFor([&] { return done; }, timeoutMs));
    return out;
}

inline void finish(QCoro::Task<> task, int timeoutMs = 30000)
{
    bool done = false;
    auto wrapper = [](QCoro::Task<> t, bool* done) -> QCoro::Task<> {
        co_await std::move(t);
        *done = true;
    };
    wrapper(std::move(task), &done);
    EXPECT_TRUE(testsupport::waitFor([&] { return done; }, timeoutMs));
}
