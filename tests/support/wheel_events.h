#pragma once

// A turn of the mouse wheel as the desktop delivers it: through the window
// system, so the application hands it from the widget under the pointer to
// its parents while nobody takes it (a wheel event sent by hand is not
// passed on).

#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

// False when the widget is not what the pointer would be over.
[[nodiscard]] inline bool turnWheel(QWidget *widget, int notches)
{
    QWidget *window = widget->window();
    const QPoint centre(widget->width() / 2, widget->height() / 2);
    const QPoint local = widget->mapTo(window, centre);
    QWidget *under = window->childAt(local);
    if (under != widget && !widget->isAncestorOf(under))
        return false;
    QWindowSystemInterface::handleWheelEvent(window->windowHandle(), QPointF(local),
                                             widget->mapToGlobal(QPointF(centre)), QPoint(),
                                             QPoint(0, 120 * notches));
    QWindowSystemInterface::flushWindowSystemEvents();
    return true;
}
