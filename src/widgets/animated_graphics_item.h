#pragma once

#include <QGraphicsItem>

#include <functional>
#include <memory>

class QPropertyAnimation;
class AnimatedGraphicsItemPrivate;

// A scene item that fades when shown or hidden. Subclasses provide the shape
// (boundingRect and paint). Hidden when constructed.
class AnimatedGraphicsItem : public QGraphicsItem
{
public:
    explicit AnimatedGraphicsItem(int duration = 250);
    ~AnimatedGraphicsItem() override;

    int duration() const;

    // Fades whatever the present visibility and then calls onFinished; it
    // neither shows nor hides the item and leaves the effect installed, so
    // the caller's function decides what happens at the end.
    virtual void setVisibleAnimated(bool visible, std::function<void()> onFinished);
    // Does nothing when the item already has that visibility; otherwise
    // shows at once and fades in, or fades out and then hides (and removes
    // the effect).
    virtual void setVisibleAnimated(bool visible);

    // Installs a new opacity effect on the item (replacing any it had) and
    // returns its fade with this item's duration, not started.
    QPropertyAnimation *createFadeAnimation(QGraphicsItem *item, bool visible);

private:
    // Not virtual, so a subclass's override of one form never changes the other.
    void fade(bool visible, std::function<void()> atEnd);

    std::unique_ptr<AnimatedGraphicsItemPrivate> d;
};
