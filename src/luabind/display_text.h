#pragma once

#include <QString>

class QObject;

namespace vnluabind::widget {

// Texts a script hands a widget are cut where Qt would take very long to lay
// them out, and the cut shows: labels, buttons and other widgets that lay out
// their whole text at once show at most displayLimit characters; text editors
// take any number of lines, each of at most lineLimit characters (a line
// without a break opportunity costs time that grows with the square of its
// length).
inline constexpr qsizetype displayLimit = 10000;
inline constexpr qsizetype lineLimit = 10000;

// The text as the target widget gets it. Objects that are not widgets get it
// whole.
QString fitText(const QObject *target, const QString &text);

} // namespace vnluabind::widget
