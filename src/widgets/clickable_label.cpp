/*
 * Both classes let the base class handle the press first and emit clicked() last, so the signal
 * comes on press, not on release.
 */
#include "widgets/clickable_label.h"

ClickableLabel::ClickableLabel(QWidget *parent)
    : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void ClickableLabel::mousePressEvent(QMouseEvent *event)
{
    QLabel::mousePressEvent(event);
    emit clicked();
}

ClickableSvgWidget::ClickableSvgWidget(QWidget *parent)
    : QSvgWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void ClickableSvgWidget::mousePressEvent(QMouseEvent *event)
{
    QWidget::mousePressEvent(event);
    emit clicked();
}
