/*
 * Paints an on/off switch, placing its track and thumb from the height and margins kept in
 * QSwitchPrivate. The constructor creates three animators and sets the two for colour to the off
 * state; animateToState records the new state in shownOn, then sets the animators' ends and starts
 * them. paintEvent takes shownOn for an enabled switch and isChecked for a disabled one, and picks
 * end colours and places from them, not from the animators' running values. The thumb's shadow is
 * a pixmap made in resizeEvent.
 */
#include "widgets/qswitch.h"

#include "widgets/animator.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPixmap>
#include <QPointer>

// Exported by Qt Widgets without a public declaration.
void qt_blurImage(QPainter *painter, QImage &image, qreal radius, bool quality, bool alphaOnly,
                  int transposed = 0);

namespace {

// A colour with its opacity kept apart, so that it can be painted either through its alpha or
// under the painter's opacity.
struct Shade
{
    QColor color;
    double opacity;

    // The colour to paint with: the shade's opacity as its alpha.
    QColor painting() const
    {
        QColor c = color;
        // The product is cut, not rounded: 0.5 gives alpha 127 and 0.38 gives 96.
        c.setAlpha(int(opacity * 255));
        return c;
    }
};

struct Motion
{
    QEasingCurve::Type easing;
    int duration;
};

} // namespace

class QSwitchPrivate
{
public:
    int height = 28;
    QFont font{QStringLiteral("Segoe UI"), 11, -1, false};
    QMargins indicatorMargins{8, 8, 8, 8};
    Shade thumbOn{QColor(192, 18, 0), 1.0};
    Shade trackOn{QColor(QStringLiteral("#d8d8d8")), 0.5};
    Shade thumbOff{QColor(QStringLiteral("#a6a4a4")), 1.0};
    Shade trackOff{QColor(QStringLiteral("#d8d8d8")), 0.38};
    Shade thumbDisabled{QColor(QStringLiteral("#ededed")), 0.25};
    Shade trackDisabled{QColor(QStringLiteral("#d8d8d8")), 0.25};
    QColor textColor{QStringLiteral("#000000")};
    double disabledTextOpacity = 0.26;
    Motion thumbColorMotion{QEasingCurve::Linear, 150};
    Motion trackColorMotion{QEasingCurve::Linear, 150};
    Motion thumbPositionMotion{QEasingCurve::InOutQuad, 150};
    QPixmap shadow;
    QPointer<Animator> thumbColorAnimator;
    QPointer<Animator> trackColorAnimator;
    QPointer<Animator> thumbPositionAnimator;
    // The state last passed to animateToState, which starts as off like the colours set in the
    // constructor.
    bool shownOn = false;

    // With the margins of 8 and the height of 28 this is 44, the width kept free for track and
    // thumb beside the text.
    int indicatorWidth() const { return indicatorMargins.left() + indicatorMargins.right() + height; }

    QRect indicatorRect(const QWidget *w) const
    {
        const int x = w->layoutDirection() == Qt::RightToLeft ? w->width() - indicatorWidth() : 0;
        return QRect(x, 0, indicatorWidth(), height);
    }

    QRect textRect(const QWidget *w) const
    {
        if (w->layoutDirection() == Qt::RightToLeft)
            return w->rect().marginsRemoved(QMargins(0, 0, indicatorWidth(), 0));
        return w->rect().marginsRemoved(QMargins(indicatorWidth(), 0, 0, 0));
    }

    QRectF trackRect(const QWidget *w) const
    {
        // Two more pixels go at top and bottom: a 44 by 28 indicator at x 0 leaves a track at (8,
        // 10), 28 wide and 8 high.
        const QMargins &m = indicatorMargins;
        return QRectF(
            indicatorRect(w).marginsRemoved(QMargins(m.left(), m.top() + 2, m.right(), m.bottom() + 2)));
    }

    // The thumb is centred in the part of a widened track that ends at the
    // track's right edge; "on" moves its left edge by the full travel.
    QPointF thumbCentre(const QWidget *w, bool on) const
    {
        const QMargins &m = indicatorMargins;
        QRectF thumb = trackRect(w);
        // For a track from 8 to 36 the left edge goes to -10 when off and 26 when on, while the
        // right edge stays. The centre is then at x 13 or 31, so it moves by 18, half the travel
        // of 36.
        const double offLeft = thumb.left() - m.left() - m.right() - 2;
        thumb.setLeft(on ? offLeft + travel() : offLeft);
        return thumb.center();
    }

    int travel() const { return 2 * indicatorMargins.left() + 2 * indicatorMargins.right() + 4; }

    void paintThumb(QPainter &painter, QPointF centre, const QColor &color) const
    {
        // Null until the first resize. The pixmap is 20 pixels square, so an offset of 9 instead
        // of 10 in height drops the shadow one pixel below the thumb.
        if (!shadow.isNull())
            painter.drawPixmap(centre - QPointF(10, 9), shadow);
        painter.setBrush(color);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.drawEllipse(centre, 7, 7);
    }

    static void setUp(Animator *animator, const Motion &motion)
    {
        animator->setEasingCurve(motion.easing);
        animator->setDuration(motion.duration);
    }
};

QSwitch::QSwitch(QWidget *parent)
    : SelectionControl(parent)
    , d(std::make_unique<QSwitchPrivate>())
{
    // Sets the widget's own font, which sizeHint measures and paintEvent draws with, so a later
    // setFont affects both alike.
    setFont(d->font);
    setObjectName(QStringLiteral("qswitch"));

    d->thumbColorAnimator = new Animator(this, this);
    d->trackColorAnimator = new Animator(this, this);
    d->thumbPositionAnimator = new Animator(this, this);
    QSwitchPrivate::setUp(d->thumbPositionAnimator, d->thumbPositionMotion);
    QSwitchPrivate::setUp(d->trackColorAnimator, d->trackColorMotion);
    QSwitchPrivate::setUp(d->thumbColorAnimator, d->thumbColorMotion);

    d->trackColorAnimator->setStartValue(d->trackOff.painting());
    d->trackColorAnimator->setEndValue(d->trackOff.painting());
    d->thumbColorAnimator->setStartValue(d->thumbOff.painting());
    d->thumbColorAnimator->setEndValue(d->thumbOff.painting());

    // Active and Disabled are the two groups paintEvent reads, so the text colour can still be
    // changed through the palette.
    QPalette p = palette();
    p.setBrush(QPalette::Active, QPalette::ButtonText, QBrush(d->textColor));
    p.setBrush(QPalette::Disabled, QPalette::ButtonText, QBrush(d->textColor));
    setPalette(p);

    // The indicator is drawn from the top edge at a fixed height, so extra height would not be
    // used by it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Defined here because the unique_ptr needs the complete QSwitchPrivate to delete it.
QSwitch::~QSwitch() = default;

QSize QSwitch::sizeHint() const
{
    // A text 60 pixels wide asks for 8 + 60 + 8 + 28 = 104; without text the indicator's 44
    // remain.
    const int textWidth = fontMetrics().boundingRect(text()).width();
    return QSize(d->indicatorMargins.left() + textWidth + d->indicatorMargins.right() + d->height, d->height);
}

void QSwitch::animateToState(Qt::CheckState state)
{
    // A partially checked state counts as off.
    const bool on = state == Qt::Checked;
    // A repeated state must not start the motion over.
    if (d->shownOn == on)
        return;
    // Set before the animators are checked, so painting has the right state even when one of them
    // is gone.
    d->shownOn = on;
    Animator *position = d->thumbPositionAnimator;
    Animator *thumb = d->thumbColorAnimator;
    Animator *track = d->trackColorAnimator;
    if (!position || !thumb || !track)
        return;
    if (on) {
        position->setStartValue(0);
        position->setEndValue(d->travel());
        thumb->setStartValue(d->thumbOff.painting());
        thumb->setEndValue(d->thumbOn.painting());
        track->setStartValue(d->trackOff.painting());
        track->setEndValue(d->trackOn.painting());
    } else {
        // Turning off starts from where the position is now, so a run stopped at 20 of 36 goes
        // back from 20.
        position->setStartValue(position->currentValue().toInt());
        position->setEndValue(0);
        thumb->setStartValue(d->thumbOn.painting());
        thumb->setEndValue(d->thumbOff.painting());
        track->setStartValue(d->trackOn.painting());
        track->setEndValue(d->trackOff.painting());
    }
    // The same animators serve each change, so they must not delete themselves when they stop.
    for (Animator *animator : {position, thumb, track})
        animator->start(QAbstractAnimation::KeepWhenStopped);
}

void QSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    const QRectF track = d->trackRect(this);

    if (isEnabled()) {
        painter.setOpacity(1.0);
        painter.setBrush(d->shownOn ? d->trackOn.painting() : d->trackOff.painting());
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.drawRoundedRect(track, 5, 5);
        painter.setRenderHint(QPainter::Antialiasing, false);

        d->paintThumb(painter, d->thumbCentre(this, d->shownOn),
                      d->shownOn ? d->thumbOn.painting() : d->thumbOff.painting());
        // paintThumb leaves antialiasing switched on.
        painter.setRenderHint(QPainter::Antialiasing, false);

        if (!text().isEmpty()) {
            painter.setOpacity(1.0);
            // The Active group is named outright, so the text keeps its colour when the window is
            // inactive.
            painter.setPen(palette().color(QPalette::Active, QPalette::ButtonText));
            painter.setFont(font());
            painter.drawText(d->textRect(this), Qt::AlignLeft | Qt::AlignVCenter, text());
        }
        return;
    }

    // Disabled: full-alpha colours under a painter opacity, and the thumb
    // follows the checked state itself rather than the shown one.
    painter.setOpacity(d->trackDisabled.opacity);
    painter.setBrush(d->trackDisabled.color);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawRoundedRect(track, 5, 5);
    painter.setRenderHint(QPainter::Antialiasing, false);

    painter.setOpacity(1.0);
    d->paintThumb(painter, d->thumbCentre(this, isChecked()), d->thumbDisabled.color);

    if (!text().isEmpty()) {
        painter.setOpacity(d->disabledTextOpacity);
        painter.setPen(palette().color(QPalette::Disabled, QPalette::ButtonText));
        painter.setFont(font());
        painter.drawText(d->textRect(this), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

void QSwitch::resizeEvent(QResizeEvent *event)
{
    // The shadow does not depend on the widget's size; a resize event comes before the first
    // painting, so it is ready by then.
    d->shadow = createShadowPixmap(10, 2, QColor(0, 0, 0, 70));
    SelectionControl::resizeEvent(event);
}

QPixmap QSwitch::createShadowPixmap(double radius, double elevation, const QColor &color)
{
    QPixmap disc(int(2 * radius), int(2 * radius));
    disc.fill(Qt::transparent);
    {
        QPainter painter(&disc);
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // The centre is taken from a QRectF: for a 20 pixel square it is (10, 10), where the
        // integer rectangle would give (9, 9). With radius 10 and elevation 2 the disc has radius
        // 8, leaving a margin for the blur to spread into.
        painter.drawEllipse(QRectF(disc.rect()).center(), radius - elevation, radius - elevation);
    }

    QImage source(disc.size(), QImage::Format_ARGB32_Premultiplied);
    source.setDevicePixelRatio(disc.devicePixelRatio());
    source.fill(0);
    {
        QPainter painter(&source);
        // Copies the disc's pixels with their alpha instead of blending them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawPixmap(0, 0, disc);
    }

    QImage blurred(source.size(), QImage::Format_ARGB32_Premultiplied);
    blurred.setDevicePixelRatio(source.devicePixelRatio());
    blurred.fill(0);
    {
        QPainter painter(&blurred);
        // The blur radius is 8 for an elevation of 2. Blurring more than the alpha keeps the
        // shadow's colour. The block ends the painter before the image is converted.
        qt_blurImage(&painter, source, 4 * elevation, true, false);
    }
    return QPixmap::fromImage(blurred);
}
