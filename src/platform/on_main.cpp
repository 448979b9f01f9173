/*
 * Queues the closure on the application object, whose thread's event loop runs it.
 */
#include "on_main.h"

#include <QCoreApplication>
#include <QMetaObject>

void onMain(std::function<void()> f)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}
