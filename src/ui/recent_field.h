#pragma once

#include "model/recents.h"

#include <QWidget>

class QLineEdit;
class QToolButton;

// A text field with a small "Recent" menu of the values remembered for its
// field; choosing one fills the field (an e-mail field keeps the other
// addresses). The menu is read afresh each time it opens and shows only
// while something is remembered.
class RecentField : public QWidget {
    Q_OBJECT

public:
    RecentField(const QString& placeholder, Recents::Field field, QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QToolButton* menuButton() const { return button_; }
    QString text() const;
    void setText(const QString& text);
    // Applies a remembered value as choosing it from the menu does.
    void choose(const QString& value);
    // Shows the menu button only while something is remembered.
    void refreshMenu();

signals:
    void edited(const QString& text);

private:
    Recents::Field field_;
    QLineEdit* edit_;
    QToolButton* button_;
};
