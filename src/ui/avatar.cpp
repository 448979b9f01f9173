/*
 * Paints a contact's letter over a gradient disc, from a copy of the contact and a size that are
 * both set at construction.
 */
#include "avatar.h"

#include "ui/contact_rules.h"

#include <QLinearGradient>
#include <QPainter>
#include <cmath>

Avatar::Avatar(const Contact& contact, double size, QWidget* parent)
    : QWidget(parent)
    , contact_(contact)
    , size_(size)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Rounds up so a fractional size isn't clipped: 28.5 gives a widget 29 wide, with the 28.5
    // disc starting at its top left corner.
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
}

QSize Avatar::sizeHint() const
{
    const int side = int(std::ceil(size_));
    return { side, side };
}

void Avatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size_, size_);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, ContactRules::gradientStart(contact_.email));
    fill.setColorAt(1, ContactRules::gradientEnd(contact_.email));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(box);
    QFont f = font();
    // Qt wants a pixel size above zero, hence the floor of 1. A badge of 28 gives 12.6, rounded to
    // 13.
    f.setPixelSize(std::max(1, int(std::lround(0.45 * size_))));
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, ContactRules::letter(contact_));
}
