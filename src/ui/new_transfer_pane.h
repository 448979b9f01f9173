#pragma once

#include <QWidget>

class AppModel;

// The new-transfer pane: the sign-in page while the account is not
// confirmed, the new-transfer form once it is. Follows the account's stage
// and builds the page it needs afresh when the stage crosses that line.
class NewTransferPane : public QWidget {
    Q_OBJECT

public:
    explicit NewTransferPane(AppModel& model, QWidget* parent = nullptr);

    // The page shown now: a SignInView or a NewTransferView.
    QWidget* current() const { return current_; }
    // The account is confirmed (or the test home's account stands in for it).
    static bool showsForm(const AppModel& model);

private:
    void refresh();

    AppModel& model_;
    QWidget* current_ = nullptr;
    bool form_ = false;
};
