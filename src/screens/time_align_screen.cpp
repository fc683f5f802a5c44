#include "screens/time_align_screen.h"

#include <QLabel>
#include <QVBoxLayout>

TimeAlignScreen::TimeAlignScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("TimeAlignScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}
