#pragma once

class QWidget;

// Combo boxes, spin boxes and sliders (not scroll bars) anywhere under root,
// now or added later, take the mouse wheel only while they have the keyboard
// focus: a wheel turned over an unfocused one passes on to the page (a scroll
// area scrolls) instead of changing a setting that reaches the device. They
// get strong focus, so the wheel alone does not focus them either; a click or
// Tab does.
void guardWheel(QWidget *root);
