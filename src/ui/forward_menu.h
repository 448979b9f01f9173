#pragma once

#include <QToolButton>
#include <functional>

// The "Forward" pull-down with which a receiver passes a package on: push
// (only when given), e-mail, message and copy.
class ForwardMenu : public QToolButton {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> email;
        std::function<void()> message;
        std::function<void()> copy;
        std::function<void()> push; // none: no push item
    };
    explicit ForwardMenu(Actions actions, QWidget* parent = nullptr);
};
