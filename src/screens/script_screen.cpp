#include "screens/script_screen.h"

#include <QLabel>
#include <QVBoxLayout>

ScriptScreen::ScriptScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("ScriptScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}
