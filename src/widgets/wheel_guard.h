#pragma once

class QWidget;

// Combo and spin boxes anywhere under root, now or added later, take the
// mouse wheel only while they have the keyboard focus: a wheel turned over
// an unfocused box passes on to the page (a scroll area scrolls) instead of
// changing a setting that reaches the device. The boxes get strong focus, so
// the wheel alone does not focus them either; a click or Tab does.
void guardWheel(QWidget *root);
