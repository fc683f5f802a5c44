/*
 * Builds the animation with both ends fixed by the direction: showing runs from 0.01 to 1.0,
 * hiding back, whatever opacity the effect has then.
 */
#include "widgets/opacity_fade.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

QPropertyAnimation *createOpacityFade(QGraphicsOpacityEffect *effect, bool visible, int duration)
{
    auto *animation = new QPropertyAnimation(effect, "opacity");
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setDuration(duration);
    animation->setStartValue(visible ? 0.01 : 1.0);
    animation->setEndValue(visible ? 1.0 : 0.01);
    return animation;
}
