#pragma once

#include "ui/copy_feedback.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

// One round share bubble: a gradient circle with a white symbol and its title
// under it. The whole column takes clicks; hovering lifts it, pressing
// shrinks it a little. The title is its tooltip and accessible name.
class ShareBubble : public QAbstractButton {
    Q_OBJECT

public:
    ShareBubble(const QString& icon, const QString& title, QList<QColor> colors, int size, QWidget* parent = nullptr);

    void setSymbol(const QString& icon);
    void setTitle(const QString& title);
    const QString& symbol() const { return icon_; }
    const QList<QColor>& colors() const { return colors_; }
    bool hovered() const { return hover_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString icon_;
    QList<QColor> colors_;
    int size_;
    bool hover_ = false;
};

// The row of share bubbles that passes a code on: copy, e-mail, message and,
// when given, push. The copy bubble shows "Copied!" for a moment after each
// click (CopyFeedback); the others only call their action.
class ShareButtons : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> copy;
        std::function<void()> email;
        std::function<void()> message;
        std::optional<std::function<void()>> push;
    };

    // `schedule` times the return from "Copied!"; by default a timer on this widget.
    ShareButtons(Actions actions, int size, CopyFeedback::Schedule schedule = {}, QWidget* parent = nullptr);

    // The bubbles in their order.
    QList<ShareBubble*> bubbles() const { return bubbles_; }
    const CopyFeedback& feedback() const { return feedback_; }

    // Gradient colours of each bubble.
    static QList<QColor> copyColors();
    static QList<QColor> emailColors();
    static QList<QColor> messageColors();
    static QList<QColor> pushColors();

private:
    void showFeedback();

    Actions actions_;
    CopyFeedback feedback_;
    QList<ShareBubble*> bubbles_;
};
