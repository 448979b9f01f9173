#pragma once

#include <QDialog>

class AppModel;
class QCheckBox;
class QPushButton;

// What the first-run question decides, apart from drawing it.
namespace WelcomeRules {

// Whether opening the main window asks the question: until it has been
// answered once, and never in the test home.
bool shouldAsk(bool welcomed, bool testHome);
// The main window opened: raises the model's flag when the rule says so.
void windowOpened(AppModel& model);
// "Continue": stores both choices (registering at login only now), marks the
// question answered and lowers the model's flag.
void answer(AppModel& model, bool atLogin, bool menuBar);

} // namespace WelcomeRules

// The first-run sheet: says that the application keeps working with its
// window closed and asks whether to start at login and to keep the tray
// icon. "Continue" is the only way out; moving the toggles changes nothing
// until then.
class WelcomeSheet : public QDialog {
    Q_OBJECT

public:
    WelcomeSheet(AppModel& model, QWidget* parent = nullptr);

    QCheckBox* atLoginBox() const { return atLogin_; }
    QCheckBox* menuBarBox() const { return menuBar_; }
    QPushButton* continueButton() const { return continue_; }

    // Escape and the window's close button do not dismiss it.
    void reject() override { }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    AppModel& model_;
    QCheckBox* atLogin_;
    QCheckBox* menuBar_;
    QPushButton* continue_;
    bool answered_ = false;
};
