/*
 * Gives both widgets their shadow in their constructors through one helper, which makes a new
 * effect per call because a graphics effect can be installed on only one widget at a time.
 */
#include "scenes/shadowed_widgets.h"

#include <QGraphicsDropShadowEffect>

void installDecorationShadow(QWidget *widget)
{
    auto *shadow = new QGraphicsDropShadowEffect;
    shadow->setColor(QColor(0, 0, 0, 128));
    shadow->setBlurRadius(4.0);
    shadow->setOffset(2.0, 2.0);
    // The widget takes the effect over.
    widget->setGraphicsEffect(shadow);
}

ShadowedLabel::ShadowedLabel(QWidget *parent)
    : QLabel(parent)
{
    installDecorationShadow(this);
}

ShadowedCheckBox::ShadowedCheckBox(QWidget *parent)
    : QCheckBox(parent)
{
    installDecorationShadow(this);
}
