#pragma once

#include "model/contact.h"

#include <QWidget>

// A contact's round badge: the first letter of the name it goes by, white,
// over a gradient whose hue comes from the e-mail, `size` points square.
// Takes no clicks, so the row or chip around it does.
class Avatar : public QWidget {
    Q_OBJECT

public:
    Avatar(const Contact& contact, double size, QWidget* parent = nullptr);

    const Contact& contact() const { return contact_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Contact contact_;
    double size_;
};
