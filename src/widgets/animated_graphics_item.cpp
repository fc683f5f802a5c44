/*
 * Fades an item by animating an opacity effect installed on it. Both ways of changing visibility
 * end in the same private fade, which differs only in the function run when the animation
 * finishes.
 */
#include "widgets/animated_graphics_item.h"

#include "widgets/opacity_fade.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

class AnimatedGraphicsItemPrivate
{
public:
    int duration = 250;
};

AnimatedGraphicsItem::AnimatedGraphicsItem(int duration)
    : QGraphicsItem(nullptr)
    , d(std::make_unique<AnimatedGraphicsItemPrivate>())
{
    d->duration = duration;
    // Starting hidden means a first animated hide returns at once, while a first animated show
    // fades in.
    QGraphicsItem::setVisible(false);
}

AnimatedGraphicsItem::~AnimatedGraphicsItem() = default;

int AnimatedGraphicsItem::duration() const
{
    return d->duration;
}

QPropertyAnimation *AnimatedGraphicsItem::createFadeAnimation(QGraphicsItem *item, bool visible)
{
    // The item takes the effect over; an item is no QObject to parent it.
    auto *effect = new QGraphicsOpacityEffect;
    QPropertyAnimation *animation = createOpacityFade(effect, visible, d->duration);
    item->setGraphicsEffect(effect);
    return animation;
}

void AnimatedGraphicsItem::fade(bool visible, std::function<void()> atEnd)
{
    QPropertyAnimation *animation = createFadeAnimation(this, visible);
    // Connected before the start, because a fade of zero length may finish inside start().
    if (atEnd)
        QObject::connect(animation, &QAbstractAnimation::finished, animation, std::move(atEnd),
                         Qt::DirectConnection);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AnimatedGraphicsItem::setVisibleAnimated(bool visible, std::function<void()> onFinished)
{
    fade(visible, std::move(onFinished));
}

void AnimatedGraphicsItem::setVisibleAnimated(bool visible)
{
    if (visible == isVisible())
        return;
    if (visible) {
        // Shown first, since a hidden item is not painted and its fade would go unseen.
        setVisible(true);
        fade(true, {});
        return;
    }
    fade(false, [this] {
        setVisible(false);
        // Without this the item would keep its faded-out effect, and a later plain
        // setVisible(true) would not bring it back at full opacity.
        setGraphicsEffect(nullptr);
    });
}
