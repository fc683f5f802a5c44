#pragma once

#include <QVariantAnimation>

#include <memory>

class AnimatorPrivate;

// A value animation that repaints its target on every frame by sending it a
// style animation update. A target that does not accept the update (a hidden
// widget, or one in a minimised window) stops the animation.
class Animator : public QVariantAnimation
{
    Q_OBJECT
    Q_PROPERTY(QObject *targetObject READ targetObject WRITE setTargetObject)
public:
    explicit Animator(QObject *target, QObject *parent = nullptr);
    ~Animator() override;

    // Null once the target has been deleted.
    QObject *targetObject() const;
    // Refused, with a warning, while the animation runs.
    void setTargetObject(QObject *target);

protected:
    void updateState(QAbstractAnimation::State newState, QAbstractAnimation::State oldState) override;
    void updateCurrentValue(const QVariant &value) override;

private:
    std::unique_ptr<AnimatorPrivate> d;
};
