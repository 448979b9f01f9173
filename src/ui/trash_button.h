#pragma once

#include <QAbstractButton>
#include <functional>

// The small remove button: a trash symbol in the secondary colour, filled and
// red while the pointer is over it, in a 22 × 22 frame that takes clicks over
// its whole area. `help` is its tooltip and accessible name.
class TrashButton : public QAbstractButton {
    Q_OBJECT

public:
    TrashButton(const QString& help, std::function<void()> action, QWidget* parent = nullptr);

    bool hovered() const { return hover_; }
    QSize sizeHint() const override { return { 22, 22 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hover_ = false;
};
