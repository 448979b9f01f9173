#pragma once

#include <QCoreApplication>
#include <QThread>

// True on the thread of the QCoreApplication: what members documented as
// main-thread only assert.
inline bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
