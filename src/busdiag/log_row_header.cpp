#include "busdiag/log_row_header.h"

#include <QPaintEvent>

LogRowHeader::LogRowHeader(QWidget *parent)
    : QHeaderView(Qt::Vertical, parent)
{
    // As a table's own row header.
    setSectionsClickable(true);
    setHighlightSections(true);
}

void LogRowHeader::paintEvent(QPaintEvent *event)
{
    // No row there: nothing to draw.
    if (count() > 0 && visualIndexAt(event->rect().top()) < 0)
        return;
    QHeaderView::paintEvent(event);
}
