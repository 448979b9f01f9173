#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// A transfer's progress bar: the accent colour while bytes move, red and
// slowly pulsing (opacity 0.3 to 1, 1.1 s each way) while the transfer is
// stalled. Back from a stall it is drawn at full opacity at once.
class TransferProgress : public QWidget {
    Q_OBJECT

public:
    explicit TransferProgress(double value = 0, bool stalled = false, QWidget* parent = nullptr);

    void setValue(double value);
    void setStalled(bool stalled);
    double value() const { return value_; }
    bool stalled() const { return stalled_; }
    bool pulsing() const;
    // The bar's current colour and opacity.
    QColor tint() const { return tintFor(stalled_); }
    double opacity() const { return opacityFor(stalled_, pulse_); }

    // Red while stalled, the accent otherwise.
    static QColor tintFor(bool stalled);
    // 1 when moving; while stalled, 0.3 at pulse 0 up to 1 at pulse 1.
    static double opacityFor(bool stalled, double pulse);

    QSize sizeHint() const override { return { 160, 6 }; }
    QSize minimumSizeHint() const override { return { 20, 6 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void animate();

    double value_ = 0;
    bool stalled_ = false;
    // 0 to 1 along the pulse; 0 whenever the bar is not stalled.
    double pulse_ = 0;
    QVariantAnimation* animation_;
};
