#pragma once

class QGraphicsScene;

// The most-derived view allocates it (extended where the view keeps more)
// and hands it to the base; the view deletes it.
class AbstractGraphicsViewPrivate
{
public:
    explicit AbstractGraphicsViewPrivate(int mode = 0)
        : mode(mode)
    {}
    virtual ~AbstractGraphicsViewPrivate() = default;

    // Not owned: the scene's owner deletes it.
    QGraphicsScene *scene = nullptr;
    // Resize events are ignored until the base constructor has finished.
    bool constructing = true;
    int mode = 0;
};
