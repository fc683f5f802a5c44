#include "busdiag/log_row_header.h"

#include <QPaintEvent>

#include <algorithm>

LogRowHeader::LogRowHeader(QWidget *parent)
    : QHeaderView(Qt::Vertical, parent)
{
    // As a table's own row header.
    setSectionsClickable(true);
    setHighlightSections(true);
    const int height = defaultSectionSize();
    setMinimumSectionSize(std::min(minimumSectionSize(), height));
    setDefaultSectionSize(height);
    setSectionResizeMode(QHeaderView::Fixed);
}

void LogRowHeader::paintEvent(QPaintEvent *event)
{
    // No row there: nothing to draw.
    if (count() > 0 && visualIndexAt(event->rect().top()) < 0)
        return;
    QHeaderView::paintEvent(event);
}
