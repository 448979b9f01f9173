#pragma once

#include "model/contact.h"

#include <QStringList>
#include <QWidget>
#include <functional>

class ContactBook;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class TrashButton;

// One contact of the picker: its tick, badge, name and subtitle; at its end
// the remove button while the pointer is over it, else a mark for people
// files came from. A click anywhere on it toggles the tick.
class ContactRow : public QWidget {
    Q_OBJECT

public:
    ContactRow(const Contact& contact, bool on, std::function<void()> toggle, std::function<void()> remove,
        QWidget* parent = nullptr);

    const Contact& contact() const { return contact_; }
    bool on() const { return on_; }
    bool hovered() const { return hover_; }
    TrashButton* removeButton() const { return trash_; }
    // The "received from them" mark; null for someone nothing came from.
    QLabel* receivedMark() const { return received_; }

    // What the pointer does, also for tests.
    void setHover(bool hover);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Contact contact_;
    bool on_;
    bool hover_ = false;
    std::function<void()> toggle_;
    TrashButton* trash_;
    QLabel* received_ = nullptr;
};

// The contact book as a searchable list whose ticks are bound to the caller's
// list of addresses, with a remove action per contact. Redraws when the book
// or the bound list changes. Main thread.
class ContactPicker : public QWidget {
    Q_OBJECT

public:
    // The caller's list of chosen addresses: read and written through these.
    struct Binding {
        std::function<QStringList()> get;
        std::function<void(const QStringList&)> set;
    };

    ContactPicker(
        ContactBook& book, Binding selected, const QString& title, const QString& note, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return search_; }
    // The rows now shown, in order.
    QList<ContactRow*> rows() const;
    // The text shown while the book holds nobody; null otherwise.
    QLabel* emptyText() const;

    bool isOn(const Contact& contact) const;
    void toggle(const Contact& contact);
    void remove(const Contact& contact);

    // Draws the rows again, after the bound list changed elsewhere.
    void refresh();

private:
    ContactBook& book_;
    Binding selected_;
    QLineEdit* search_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* empty_;
};
