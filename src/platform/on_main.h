#pragma once

#include <coroutine>
#include <functional>

// Runs f on the main thread, always asynchronously and in posting order.
// Safe to call from any thread once the QCoreApplication exists; work posted
// after the application is gone is dropped.
void onMain(std::function<void()> f);

// Resumes a coroutine from the main thread's event loop, after the work
// already queued there: the code that started the coroutine carries on
// first. A coroutine resumed this way after the application is gone stays
// suspended.
struct LaterOnMain {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        onMain([handle] { handle.resume(); });
    }
    void await_resume() const noexcept { }
};
