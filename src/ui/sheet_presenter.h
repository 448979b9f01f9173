#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>

class AppModel;

// Shows a sheet over a window while a flag of the model is true: a new sheet
// each time the flag rises, closed when it falls, and the flag cleared
// however the sheet was closed. The window owns the presenter. Main thread.
class SheetPresenter : public QObject {
    Q_OBJECT

public:
    struct Flag {
        std::function<bool(const AppModel&)> get;
        std::function<void(AppModel&, bool)> set;
    };
    using Factory = std::function<QDialog*(AppModel&, QWidget* window)>;

    SheetPresenter(AppModel& model, QWidget* window, Flag flag, Factory make);

    // The sheet on screen, if any.
    QDialog* sheet() const { return sheet_; }
    // Looks at the flag now (also done on every change of the model).
    void sync();

private:
    AppModel& model_;
    QWidget* window_;
    Flag flag_;
    Factory make_;
    QPointer<QDialog> sheet_;
};
