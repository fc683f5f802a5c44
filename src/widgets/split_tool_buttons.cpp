/*
 * Passes the parent on to the Qt base classes; nothing else.
 */
#include "widgets/split_tool_buttons.h"

LeftToolButton::LeftToolButton(QWidget *parent)
    : QPushButton(parent)
{}

RightToolButton::RightToolButton(QWidget *parent)
    : QToolButton(parent)
{}
