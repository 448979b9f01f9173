#pragma once

#include <QWidget>

// The red line under a stalled transfer.
class StallWarning : public QWidget {
    Q_OBJECT

public:
    explicit StallWarning(QWidget* parent = nullptr);

    static QString text();
};
