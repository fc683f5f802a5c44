#pragma once

#include <QMetaObject>
#include <QString>

class QObject;

namespace vnluabind::widget {

// The text as the target widget gets it, cut by the shared rule where Qt
// would take very long to lay it out: labels, buttons and other widgets that
// lay out their whole text at once show at most BoundedText::displayLimit
// characters; text editors take any number of lines, each cut to
// BoundedText::lineLimit. Objects that are not widgets get it whole.
QString fitText(const QObject *target, const QString &text);

// Around a call that may add text to a text editor (QTextEdit,
// QPlainTextEdit): each argument is cut by itself, but text added at the
// cursor continues the editor's line there. Once the call is over, every line
// it touched is cut to BoundedText::lineLimit, whatever method or property
// added to it, the marker counting all that was left out.
class EditorLineGuard
{
public:
    explicit EditorLineGuard(QObject *target);
    ~EditorLineGuard();
    EditorLineGuard(const EditorLineGuard &) = delete;
    EditorLineGuard &operator=(const EditorLineGuard &) = delete;

private:
    QObject *m_target = nullptr;
    QMetaObject::Connection m_watch;
    int m_from = -1;
    int m_to = -1;
};

} // namespace vnluabind::widget
