#pragma once

#include <QCheckBox>
#include <QLabel>

// A label and a check box that always carry the same drop shadow; generated
// forms create them in place of the plain widgets.
class ShadowedLabel : public QLabel
{
public:
    explicit ShadowedLabel(QWidget *parent = nullptr);
};

class ShadowedCheckBox : public QCheckBox
{
public:
    explicit ShadowedCheckBox(QWidget *parent = nullptr);
};

// The shadow both widgets carry: black at half alpha, blur 4, offset (2, 2).
void installDecorationShadow(QWidget *widget);
