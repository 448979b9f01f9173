#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class AppModel;
class QLabel;
class QLineEdit;
class QPushButton;

// What the receive sheet decides, apart from drawing it.
namespace ReceiveSheetRules {

// The text rewritten to the grouped link id it holds; none when it is a long
// code, holds no id, or is already the grouped id.
std::optional<QString> tidy(const QString& text);
// "Open" is enabled once the text holds more than spaces and tabs.
bool canOpen(const QString& text);

} // namespace ReceiveSheetRules

// The sheet through which the user opens a link or code they were sent, or
// asks someone by e-mail for files. Opening runs through the model, which
// closes the sheet on success and otherwise leaves the engine's error text,
// shown in red under the field. Built anew, empty, for each presentation.
class ReceiveSheet : public QDialog {
    Q_OBJECT

public:
    ReceiveSheet(AppModel& model, QWidget* parent = nullptr);

    QLineEdit* codeField() const { return code_; }
    QLineEdit* emailField() const { return email_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* requestButton() const { return request_; }
    QLabel* errorLabel() const { return error_; }

    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void openCode();
    void tidy();
    void refresh();

    AppModel& model_;
    QLineEdit* code_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* open_;
    QLineEdit* email_;
    QPushButton* request_;
};
