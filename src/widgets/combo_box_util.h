#pragma once

class QComboBox;

// Sets the box's current index without emitting any of its signals. The box's
// signals are unblocked afterwards whatever their state was before: callers
// rely on a box that reports changes again after this call.
void setCurrentIndexSilently(QComboBox *box, int index);
