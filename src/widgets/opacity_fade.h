#pragma once

class QGraphicsOpacityEffect;
class QPropertyAnimation;

// The one fade every animated widget and item uses: a parentless animation
// of the effect's "opacity" between 0.01 and 1.0 (never 0.0, so a faded-out
// widget still counts as painted), in-out quadratic. The caller starts it.
QPropertyAnimation *createOpacityFade(QGraphicsOpacityEffect *effect, bool visible, int duration);
