/*
 * Compares the flag with the sheet now held and opens one, closes it or does nothing, so a model
 * change that leaves the flag alone has no effect.
 */
#include "sheet_presenter.h"

#include "app/app_model.h"

SheetPresenter::SheetPresenter(AppModel& model, QWidget* window, Flag flag, Factory make)
    : QObject(window)
    , model_(model)
    , window_(window)
    , flag_(std::move(flag))
    , make_(std::move(make))
{
    connect(&model_, &AppModel::changed, this, &SheetPresenter::sync);
    sync();
}

void SheetPresenter::sync()
{
    const bool wanted = flag_.get(model_);
    if (wanted && !sheet_) {
        QDialog* sheet = make_(model_, window_);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        sheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (sheet_ == sheet)
                sheet_ = nullptr;
            flag_.set(model_, false);
        });
        sheet->open();
    } else if (!wanted && sheet_) {
        QPointer<QDialog> closing = sheet_;
        // Cleared before done(), because finished sets the flag and may bring sync() back, which
        // must not find this sheet again.
        sheet_ = nullptr;
        closing->done(QDialog::Accepted);
    }
}
