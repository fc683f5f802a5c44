#pragma once

// The one wheel rule of the application, for every window, page, header and
// dialog, now or created later: combo boxes, spin boxes and sliders (not
// scroll bars) take the mouse wheel only while they have the keyboard focus.
// A wheel turned over an unfocused one passes on to its parents (a scroll
// area scrolls) instead of changing a setting that reaches the device. They
// get strong focus, so the wheel alone does not focus them either; a click or
// Tab does. A focused slider moves one single step per notch, the step of the
// box that shows its value, not the several lines of a scrolled view.
//
// Installed once on the application; installing again does nothing.
void installWheelGuard();
