#pragma once

#include "model/contact.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <vector>

class ContactBook;
class ContactPicker;
class QFrame;
class QHBoxLayout;
class QLineEdit;
class QToolButton;

// One completion suggestion under an e-mail field: badge, name and, for a
// named contact, the e-mail, on a tinted capsule that takes the click.
class ContactChip : public QAbstractButton {
    Q_OBJECT

public:
    explicit ContactChip(const Contact& contact, QWidget* parent = nullptr);

    const Contact& contact() const { return contact_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Contact contact_;
};

// A field for one or more e-mail addresses that completes them from the
// contact book: chips for the address being typed, and a button that opens
// the contact picker in a popup whose ticks rewrite the field. The text is
// the caller's (read it from lineEdit()). Main thread.
class EmailField : public QWidget {
    Q_OBJECT

public:
    EmailField(ContactBook& book, const QString& placeholder, QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return edit_; }
    QString text() const;
    void setText(const QString& text);
    QToolButton* bookButton() const { return bookButton_; }
    // The chips now shown, in order.
    QList<ContactChip*> chips() const;
    // The contacts suggested for the text as it stands.
    std::vector<Contact> suggestions() const;
    // Puts the contact's e-mail in place of the address being typed.
    void take(const Contact& contact);

    // The contact-book popup: open, closed, and its picker while open.
    void setShowBook(bool show);
    bool showBook() const;
    ContactPicker* picker() const { return picker_; }
    QFrame* popup() const { return popup_; }

signals:
    void textChanged(const QString& text);

private:
    void refreshChips();

    ContactBook& book_;
    QLineEdit* edit_;
    QToolButton* bookButton_;
    QWidget* chipRow_;
    QHBoxLayout* chipLayout_;
    QPointer<QFrame> popup_;
    QPointer<ContactPicker> picker_;
};
