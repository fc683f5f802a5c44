#include "widgets/improved_slider.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionSlider>

QImprovedSlider::QImprovedSlider(QWidget *parent)
    : QSlider(parent)
{}

QRect QImprovedSlider::handleRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

void QImprovedSlider::mousePressEvent(QMouseEvent *event)
{
    const QRect handle = handleRect();
    const QPoint pos = event->position().toPoint();
    if (event->button() != Qt::LeftButton || handle.contains(pos)) {
        QSlider::mousePressEvent(event);
        return;
    }
    const bool horizontal = orientation() == Qt::Horizontal;
    const int extent = horizontal ? handle.width() : handle.height();
    const int length = horizontal ? width() : height();
    // Half the handle on either end is out of reach of the handle's centre, so
    // the usable track runs from `half` to `length - half`; a vertical slider
    // counts from its bottom edge.
    const double half = extent * 0.5 + 0.5;
    const double track = length - 2 * half;
    // A slider no longer than its handle has no track to map a position on.
    if (track <= 0) {
        QSlider::mousePressEvent(event);
        return;
    }
    int p = horizontal ? int(event->position().x()) : int(height() - event->position().y());
    if (p < half)
        p = int(half);
    if (p > length - half)
        p = int(length - half);
    const int value = int(minimum() + (p - half) / track * (double(maximum()) - double(minimum())));
    setValue(invertedAppearance() ? minimum() + maximum() - value : value);
    event->accept();
}

class LimiterSliderPrivate
{
public:
    QString valueText = QString::number(0);
};

LimiterSlider::LimiterSlider(QWidget *parent)
    : QImprovedSlider(parent)
    , d(std::make_unique<LimiterSliderPrivate>())
{
    auto *shadow = new QGraphicsDropShadowEffect;
    shadow->setBlurRadius(15);
    shadow->setColor(QColor(0x00, 0x00, 0x0B));
    shadow->setOffset(0);
    setGraphicsEffect(shadow);
    connect(
        this, &QSlider::valueChanged, this, [this](int value) { d->valueText = QString::number(value); },
        Qt::DirectConnection);
}

LimiterSlider::~LimiterSlider() = default;

QString LimiterSlider::valueText() const
{
    return d->valueText;
}

void LimiterSlider::paintEvent(QPaintEvent *event)
{
    QSlider::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawText(handleRect(), Qt::AlignHCenter | Qt::AlignVCenter, d->valueText);
}
