#include "screens/limiter_screen.h"

#include <QLabel>
#include <QVBoxLayout>

LimiterScreen::LimiterScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("LimiterScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}
