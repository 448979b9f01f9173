#pragma once

#include "ui/transfer_view_rules.h"

#include <QImage>
#include <QWidget>
#include <functional>

// The head of a transfer's view: project, who sent it or to whom it went,
// files and bytes, the message, the logo and the remove button. Plain values
// in, the remove click out through `onTrash`.
class SenderCard : public QWidget {
    Q_OBJECT

public:
    SenderCard(const SenderCardRules::Input& input, const QImage& logo, std::function<void()> onTrash,
        QWidget* parent = nullptr);
};
