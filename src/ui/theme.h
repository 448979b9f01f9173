#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <optional>

class QApplication;
class QPainter;
class QRectF;

// The one dark look of the application: its colours, the palette and style
// built from them, text sizes, icons by symbol name, and the card. Colours are
// fixed for the life of the process; there is no light variant. Main thread.
namespace Theme {

QColor base(); // windows and sheets
QColor sidebar(); // sidebar column, activity bar, list column of sheets
QColor card(); // default card fill, unselected method tile
QColor cardEdge(); // one-pixel card border: white at 7 %
QColor accent(); // tint of every window, selected tile
QColor accentSoft(); // highlighted cards: the accent at 22 %
QColor text(); // content of an available unselected tile
QColor lightBlue(); // highlight of the sidebar
QColor muted(); // content of an unavailable tile
// Secondary labels and captions: white at 55 %, as dark themes draw them.
QColor secondary();
QColor red();
QColor green();
QColor orange();
QColor yellow();

// Fusion with a dark palette from the colours above, on the whole application.
void apply(QApplication& app);
// The room a bordered push button keeps on each side of its text, beyond the
// style's own.
inline constexpr int buttonPadding = 6;

// The text styles the views use, scaled from the application's body font.
enum class TextStyle { title, title2, title3, headline, body, callout, caption, caption2 };
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
// A fixed-pitch font of `style`'s size, for codes and figures.
QFont monospaced(TextStyle style, QFont::Weight weight = QFont::Normal);

// The icon-theme name that stands for a symbol name the views use; empty
// when the table has none.
QString iconName(const QString& symbol);
// Every symbol name the table knows.
QStringList symbols();
// The file of our own drawing of a symbol (":/icons/<symbol>.svg"); empty
// when there is none.
QString iconFile(const QString& symbol);
// A symbol as an icon: the desktop's icon theme when it has the name, else
// our own drawing. With a tint our drawing is used, filled with that colour,
// so a coloured symbol looks the same on every desktop.
QIcon icon(const QString& symbol, std::optional<QColor> tint = std::nullopt);
// Our own drawing of `symbol` at `size` pixels (device-independent), tinted.
QPixmap symbolPixmap(const QString& symbol, int size, const QColor& tint);

// Paints a card into `rect`: a rounded rectangle filled with `tint` (the
// card colour when none) and a one-pixel edge stroked inside its bounds.
void paintCard(QPainter& painter, const QRectF& rect, double radius, std::optional<QColor> tint = std::nullopt);

} // namespace Theme

// A frame drawn as a card behind whatever layout the caller puts in it. The
// caller adds its own inner spacing; the card adds nothing but its fill and
// edge, and clips nothing.
class ThemedCard : public QFrame {
    Q_OBJECT

public:
    explicit ThemedCard(double radius, std::optional<QColor> tint = std::nullopt, QWidget* parent = nullptr);

    double radius() const { return radius_; }
    const std::optional<QColor>& tint() const { return tint_; }
    void setTint(std::optional<QColor> tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    std::optional<QColor> tint_;
};
