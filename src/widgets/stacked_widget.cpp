/*
 * Saves the shown index before switching pages; a plain setCurrentIndex call leaves previousIndex
 * as it was.
 */
#include "widgets/stacked_widget.h"

StackedWidget::StackedWidget(QWidget *parent)
    : QStackedWidget(parent)
{}

StackedWidget::~StackedWidget() = default;

void StackedWidget::setCurrentIndexRemember(int index)
{
    m_previousIndex = currentIndex();
    setCurrentIndex(index);
}

int StackedWidget::previousIndex() const
{
    return m_previousIndex;
}
