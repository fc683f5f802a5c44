/*
 * Runs a value animation that notifies its target of each new value by an event, and lets the
 * answer to that event decide whether the animation goes on. The target is held in a QPointer,
 * which turns null when the target is deleted, so the methods test it before they use it.
 */
#include "widgets/animator.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

class AnimatorPrivate
{
public:
    QPointer<QObject> target;
};

Animator::Animator(QObject *target, QObject *parent)
    : QVariantAnimation(parent)
    , d(std::make_unique<AnimatorPrivate>())
{
    setTargetObject(target);
}

Animator::~Animator()
{
    // Stopping runs updateState, which must still find this class's part.
    stop();
}

QObject *Animator::targetObject() const
{
    return d->target;
}

void Animator::setTargetObject(QObject *target)
{
    if (d->target == target)
        return;
    if (state() == QAbstractAnimation::Running) {
        qWarning("Animation setTargetObject: you can't change the target of a running animation");
        return;
    }
    d->target = target;
}

void Animator::updateCurrentValue(const QVariant &)
{
    if (!d->target)
        return;
    QEvent update(QEvent::StyleAnimationUpdate);
    // A new QEvent counts as accepted; without this line a target that takes no notice of the
    // event would seem to accept it and keep the animation running.
    update.setAccepted(false);
    QCoreApplication::sendEvent(d->target, &update);
    if (!update.isAccepted())
        stop();
}

void Animator::updateState(QAbstractAnimation::State newState, QAbstractAnimation::State oldState)
{
    if (!d->target && oldState == QAbstractAnimation::Stopped) {
        qWarning("Animation updateState: Changing state of a animation without target");
        return;
    }
    QVariantAnimation::updateState(newState, oldState);
    if (!endValue().isValid() && direction() == QAbstractAnimation::Forward && d->target) {
        qWarning("Animation updateState (%s): starting a animation without end value",
                 d->target->metaObject()->className());
    }
}
