#include "widgets/animated_widget.h"

#include "widgets/opacity_fade.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>

namespace {
constexpr int defaultWidgetFade = 500;
constexpr int frameFade = 500;
} // namespace

class AnimatedWidgetPrivate
{
public:
    int duration = defaultWidgetFade;
};

AnimatedWidget::AnimatedWidget(QWidget *parent, Qt::WindowFlags f)
    : QWidget(parent, f)
    , d(std::make_unique<AnimatedWidgetPrivate>())
{
    // No fade at construction: the widget simply starts hidden.
    QWidget::setVisible(false);
}

AnimatedWidget::~AnimatedWidget() = default;

int AnimatedWidget::duration() const
{
    return d->duration;
}

void AnimatedWidget::setDuration(int milliseconds)
{
    d->duration = milliseconds;
}

namespace {

const char *const fadeGenerationProperty = "tonvaleFadeGeneration";
const char *const restingEffectProperty = "tonvaleRestsForFade";

// Qt cannot draw a widget's effect inside an ancestor's effect: the inner
// one's painter would begin on a device the outer one is painting already.
// So the effects under a fading widget (label shadows) rest until its fade is
// over; a fade that replaces another takes over the effects resting for it.
void restEffectsUnder(QWidget *widget, QObject *fade)
{
    const int generation = widget->property(fadeGenerationProperty).toInt() + 1;
    widget->setProperty(fadeGenerationProperty, generation);
    QList<QPointer<QGraphicsEffect>> resting;
    const QList<QWidget *> children = widget->findChildren<QWidget *>();
    for (QWidget *child : children) {
        QGraphicsEffect *effect = child->graphicsEffect();
        if (!effect || (!effect->isEnabled() && !effect->property(restingEffectProperty).toBool()))
            continue;
        effect->setEnabled(false);
        effect->setProperty(restingEffectProperty, true);
        resting << effect;
    }
    QObject::connect(fade, &QObject::destroyed, widget, [widget, generation, resting] {
        if (widget->property(fadeGenerationProperty).toInt() != generation)
            return;
        for (const QPointer<QGraphicsEffect> &effect : resting) {
            if (!effect)
                continue;
            effect->setProperty(restingEffectProperty, QVariant());
            effect->setEnabled(true);
        }
    });
}

} // namespace

QPropertyAnimation *createFadeAnimation(QWidget *widget, bool visible)
{
    const auto *animated = qobject_cast<const AnimatedWidget *>(widget);
    auto *effect = new QGraphicsOpacityEffect(widget);
    auto *animation = createOpacityFade(effect, visible, animated ? animated->duration() : defaultWidgetFade);
    widget->setGraphicsEffect(effect);
    restEffectsUnder(widget, animation);
    return animation;
}

void animateVisibility(AnimatedWidget *widget, bool visible, std::function<void()> onFinished)
{
    QPropertyAnimation *animation = createFadeAnimation(widget, visible);
    // The base class's setVisible: the widget's own would start another fade.
    if (visible)
        widget->QWidget::setVisible(true);
    // A fade replaced by a newer one is stopped when its effect goes, so it
    // never finishes and the newer fade alone decides the end state.
    QObject::connect(
        animation, &QAbstractAnimation::finished, animation,
        [widget, visible, onFinished = std::move(onFinished)] {
            if (!visible)
                widget->QWidget::setVisible(false);
            if (onFinished)
                onFinished();
        },
        Qt::DirectConnection);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AnimatedWidget::setVisible(bool visible)
{
    animateVisibility(this, visible, [this] { setGraphicsEffect(nullptr); });
}

AnimatedFrame::AnimatedFrame(QWidget *parent)
    : QFrame(parent)
{
    auto *glow = new QGraphicsDropShadowEffect;
    glow->setBlurRadius(40);
    glow->setColor(QColor(0x00, 0x00, 0x0b));
    glow->setOffset(0);
    setGraphicsEffect(glow);
}

void AnimatedFrame::setVisible(bool visible)
{
    if (visible && isVisible())
        return;
    auto *effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
    createOpacityFade(effect, visible, frameFade)->start(QAbstractAnimation::DeleteWhenStopped);
    QFrame::setVisible(visible);
}

void AnimatedFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor line(0, 0, 0);
    line.setAlpha(96);
    painter.setPen(QPen(line, 1, Qt::SolidLine));
    painter.setBrush(Qt::NoBrush);
    // The rectangle reaches two pixels past the right edge, so only three
    // sides of it show.
    painter.drawRect(rect().adjusted(2, 2, 2, -2));
}
