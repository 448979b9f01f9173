/*
 * Connects the delegate, the model and CloudAccount's callbacks, and undoes this in the
 * destructor. The launch step is queued, so it runs from the event loop after the constructor has
 * returned.
 */
#include "kestrove_app.h"

#include "app/app_delegate.h"
#include "app/app_model.h"
#include "cloud/cloud_account.h"
#include "platform/debug_log.h"

#include <QDesktopServices>
#include <QPointer>
#include <QTimer>

KestroveApp::KestroveApp()
    : delegate_(std::make_unique<AppDelegate>())
    , model_(std::make_unique<AppModel>())
{
    CloudAccount::setBrowser([](const QUrl& url) { QDesktopServices::openUrl(url); });
    CloudAccount::setActivate([model = QPointer<AppModel>(model_.get())] {
        if (model)
            model->showMainWindow();
    });
    delegate_->setModel(model_.get());
    startupStep(QStringLiteral("model made"));
    QTimer::singleShot(0, delegate_.get(), &AppDelegate::didFinishLaunching);
}

KestroveApp::~KestroveApp()
{
    // Delegate and callback let go of the model before it is destroyed.
    delegate_->setModel(nullptr);
    CloudAccount::setActivate({});
    model_.reset();
}
