#include "sender.h"

Sender::Sender(QObject* parent)
    : QObject(parent)
{
}

Sender::~Sender() = default;

Sender::App* Sender::app() const
{
    return appObject_ ? app_ : nullptr;
}

void Sender::setApp(App* app)
{
    app_ = app;
    appObject_ = dynamic_cast<QObject*>(app);
    Q_ASSERT(!app || appObject_);
}
