/*
 * Draws the icons and About box pictures with QPainter at the moment they are asked for.
 * CardPixmap is the shared piece: the frame icon, the tray icon and the banner all use it, while
 * the two toolbar images are laid out by hand on a 16 by 16 grid. Only colours are kept as
 * constants, since a QPixmap needs the running GUI application and a QColor does not.
 */
#include "shell/artwork.h"

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kBlue(0, 0, 255);
const QColor kNavy(0, 32, 96);
const QColor kGold(232, 176, 32);

// A card with a stripe and a chip: what the program moves all day.
QPixmap CardPixmap(int size) {
    QPixmap pixmap(size, size);
    // A new pixmap has undefined content, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // Measures are fractions of the size, so one drawing serves every scale. At size 100 the card
    // starts at 6, 20 and is 88 by 60, leaving equal margins on opposite sides.
    const QRectF card(s * 0.06, s * 0.2, s * 0.88, s * 0.6);
    QLinearGradient fill(card.topLeft(), card.bottomRight());
    fill.setColorAt(0, kBlue);
    fill.setColorAt(1, kNavy);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(card, s * 0.08, s * 0.08);
    p.setBrush(Qt::white);
    // At size 100 the stripe starts 10.8 below the card's top, past the corner radius of 8, so its
    // square ends meet straight edges.
    p.drawRect(QRectF(card.left(), card.top() + card.height() * 0.18, card.width(), card.height() * 0.16));
    p.setBrush(kGold);
    p.drawRoundedRect(QRectF(card.left() + card.width() * 0.12, card.top() + card.height() * 0.5,
                             card.width() * 0.22, card.height() * 0.28),
                      s * 0.02, s * 0.02);
    return pixmap;
}

QIcon CardIcon() {
    QIcon icon;
    // Each size is drawn afresh rather than scaled from one bitmap, and QIcon picks the fitting
    // one.
    for (int size : {16, 32, 48}) icon.addPixmap(CardPixmap(size));
    return icon;
}

}  // namespace

QIcon MakeFrameIcon() { return CardIcon(); }

QIcon MakeTrayIcon() { return CardIcon(); }

QIcon MakeSetupIcon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Three sliders: settings.
    p.setPen(QPen(kNavy, 1.5));
    // The lines lie at heights 3.5, 8 and 12.5; the knobs below reuse the same formula and must
    // change with it.
    for (int i = 0; i < 3; ++i) p.drawLine(QPointF(2, 3.5 + i * 4.5), QPointF(14, 3.5 + i * 4.5));
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    const qreal knobs[] = {10, 5, 8};
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(knobs[i], 3.5 + i * 4.5), 2.2, 2.2);
    return QIcon(pixmap);
}

QIcon MakeAboutIcon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(8, 4.6), 1.4, 1.4);
    p.drawRoundedRect(QRectF(6.8, 7, 2.4, 6), 1, 1);
    return QIcon(pixmap);
}

QPixmap MakeAboutBanner(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::white);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPixmap card = CardPixmap(height);
    p.drawPixmap(0, 0, card);
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(height / 2);
    p.setFont(font);
    p.setPen(kBlue);
    // The card fills a square as wide as the banner is high, so at 300 by 64 the text gets 230
    // pixels from x 70. The width must exceed the height by more than 6.
    p.drawText(QRect(height + 6, 0, width - height - 6, height), Qt::AlignVCenter | Qt::AlignLeft, "Quorlan");
    return pixmap;
}

QPixmap MakeAboutBand(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::white);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, width, 0);
    fill.setColorAt(0, Qt::white);
    fill.setColorAt(0.5, kBlue);
    fill.setColorAt(1, Qt::white);
    // Three rows around the middle: 11 to 13 at height 24. The white ends of the gradient vanish
    // into the background.
    p.fillRect(QRect(0, height / 2 - 1, width, 3), fill);
    return pixmap;
}
