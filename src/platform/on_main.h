#pragma once

#include <functional>

// Runs f on the main thread, always asynchronously and in posting order.
// Safe to call from any thread once the QCoreApplication exists; work posted
// after the application is gone is dropped.
void onMain(std::function<void()> f);
