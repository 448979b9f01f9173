/*
 * Swaps one child page for another as the account's stage changes. refresh() runs once from the
 * constructor and again on Account::changed, and it rebuilds only when showsForm() gives a
 * different answer.
 */
#include "new_transfer_pane.h"

#include "app/app_model.h"
#include "service/account.h"
#include "ui/detail_pane.h"
#include "ui/new_transfer_view.h"
#include "ui/sign_in_view.h"

#include <QVBoxLayout>

NewTransferPane::NewTransferPane(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    // It stands in the detail pane for the new-transfer view.
    setObjectName(QStringLiteral("newTransferView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (Account* account = model_.account())
        connect(account, &Account::changed, this, &NewTransferPane::refresh);
    refresh();
}

bool NewTransferPane::showsForm(const AppModel& model)
{
    return !model.account() || model.account()->stage() == Account::Stage::verified;
}

void NewTransferPane::refresh()
{
    const bool form = showsForm(model_);
    if (current_ && form == form_)
        return;
    form_ = form;
    // The account is not null in the sign-in branch, as showsForm() answers true without one.
    QWidget* next = form ? static_cast<QWidget*>(new NewTransferView(model_, this))
                         : static_cast<QWidget*>(new SignInView(*model_.account(), this));
    if (current_) {
        // replaceWidget() hands back the old layout item, which the caller must delete. The old
        // page goes later, as the signal being handled may have started in it.
        delete layout()->replaceWidget(current_, next);
        current_->hide();
        current_->deleteLater();
    } else {
        layout()->addWidget(next);
    }
    current_ = next;
}

namespace {

const DetailPane::Provide provided(DetailChoice::View::newTransfer,
    DetailPane::ViewMaker {
        [](AppModel& model, const QUuid&, QWidget* parent) -> QWidget* { return new NewTransferPane(model, parent); },
        {} });

} // namespace
