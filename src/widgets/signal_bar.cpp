/*
 * Draws a level bar and moves it either at once or by animation. The state sits in
 * SignalBarPrivate; setValueAnimated drives the value property, so its frames pass through
 * setValue, which stores, updates the tool tip and asks for a repaint. paintEvent then turns
 * value, offset and range into a fraction of the widget's size.
 */
#include "widgets/signal_bar.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

class SignalBarPrivate
{
public:
    int value = 0;
    int minimum = 0;
    int maximum = 100;
    int valueOffset = 0;
    QColor barColor = Qt::black;
    QColor borderColor = Qt::white;
    QPropertyAnimation valueAnimation;
    int orientation = SignalBar::Horizontal;
};

SignalBar::SignalBar(QWidget *parent)
    : SignalBar(Horizontal, Qt::black, Qt::white, 0, 0, 100, 0, parent)
{}

SignalBar::SignalBar(int orientation, const QColor &barColor, const QColor &borderColor, int value,
                     int minimum, int maximum, int valueOffset, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<SignalBarPrivate>())
{
    d->orientation = orientation;
    d->barColor = barColor;
    d->borderColor = borderColor;
    d->value = value;
    d->minimum = minimum;
    d->maximum = maximum;
    d->valueOffset = valueOffset;
    d->valueAnimation.setTargetObject(this);
    d->valueAnimation.setPropertyName("value");
    d->valueAnimation.setDuration(2000);
    d->valueAnimation.setEasingCurve(QEasingCurve::OutInBack);
    update();
}

// Defaulted here because unique_ptr needs the complete SignalBarPrivate to delete it.
SignalBar::~SignalBar() = default;

int SignalBar::value() const
{
    return d->value;
}

void SignalBar::setValue(int value)
{
    if (value == d->value)
        return;
    d->value = value;
    // Tenths become whole units: -125 shows as -12.5 dBFS.
    setToolTip(tr("%1 dBFS (RMS)").arg(value / 10.0, 0, 'g', -1, QLatin1Char(' ')));
    update();
}

void SignalBar::setValueAnimated(int value)
{
    if (value == d->value)
        return;
    // Stopped first, so that the new run starts from the value last stored.
    if (d->valueAnimation.state() == QAbstractAnimation::Running)
        d->valueAnimation.stop();
    d->valueAnimation.setStartValue(d->value);
    d->valueAnimation.setEndValue(value);
    d->valueAnimation.start(QAbstractAnimation::KeepWhenStopped);
}

bool SignalBar::isAnimating() const
{
    return d->valueAnimation.state() == QAbstractAnimation::Running;
}

void SignalBar::setBarColor(const QColor &color)
{
    d->barColor = color;
}

void SignalBar::setBorderColor(const QColor &color)
{
    d->borderColor = color;
}

void SignalBar::setMinimum(int minimum)
{
    if (minimum != d->minimum)
        d->minimum = minimum;
}

void SignalBar::setMaximum(int maximum)
{
    if (maximum != d->maximum)
        d->maximum = maximum;
}

void SignalBar::setValueOffset(int offset)
{
    if (offset != d->valueOffset)
        d->valueOffset = offset;
}

QSize SignalBar::sizeHint() const
{
    return d->orientation == Vertical ? QSize(5, 200) : QSize(400, 5);
}

void SignalBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double w = width();
    const double h = height();

    // An empty range has no fraction (and dividing by it would be undefined
    // in the integer conversion below): only the frame is drawn.
    if (d->maximum != d->minimum) {
        // Widened to 64 bits so that the sums below cannot overflow int.
        const qint64 value = d->value, minimum = d->minimum, offset = d->valueOffset;
        // The offset counts just above minimum + offset: with minimum 0 and offset 5, a value of 5
        // stays 5 but 6 is shown as 11.
        const qint64 shown = value > minimum + offset ? value + offset : value;
        // For a range of -600 to 0 and no offset, -150 gives 450 / 600 = 0.75; a value below the
        // minimum gives a positive length too.
        const double fraction = std::abs(double(shown - minimum) / (double(d->maximum) - minimum));
        double top = 0, barWidth = 0, barHeight = 0;
        if (d->orientation == Vertical) {
            barHeight = h * fraction;
            // Widget y grows downwards, so the bar starts lower to stand on the bottom edge:
            // height 200 at 0.75 gives top 50.
            top = h - barHeight;
            barWidth = 0.8 * w;
        } else {
            barHeight = 0.8 * h;
            barWidth = fraction * w;
        }
        // A value far beyond the range is clipped at the edge anyway; the
        // clamp keeps the conversion to int defined.
        const auto toInt = [](double v) { return int(std::clamp(v, -1e9, 1e9)); };
        painter.fillRect(QRect(0, toInt(top), toInt(barWidth), toInt(barHeight)), QBrush(d->barColor));
    }

    // Drawn after the bar, so the frame lies on top of it.
    painter.setPen(QPen(d->borderColor, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(0, 0, w, h));
}
