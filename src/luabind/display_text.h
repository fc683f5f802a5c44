#pragma once

#include <QString>

class QObject;

namespace vnluabind::widget {

// The text as the target widget gets it, cut by the shared rule where Qt
// would take very long to lay it out: labels, buttons and other widgets that
// lay out their whole text at once show at most BoundedText::displayLimit
// characters; text editors take any number of lines, each cut to
// BoundedText::lineLimit. Objects that are not widgets get it whole.
QString fitText(const QObject *target, const QString &text);

} // namespace vnluabind::widget
