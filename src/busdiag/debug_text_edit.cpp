#include "busdiag/debug_text_edit.h"

#include "busdiag/ansi_stream.h"
#include "settings/app_settings.h"

#include <QFile>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

class DebugTextEditPrivate
{
public:
    std::unique_ptr<AnsiStream> stream;
    // All device text goes in and is edited through this cursor, never the
    // view's own, so a click in the view does not move where text lands.
    QTextCursor insertion;
    bool paused = false;
    std::shared_ptr<QFile> logFile;
    // What the device's sequences set last. A moved QTextCursor takes the
    // format of the text beside it, so the attributes live here and go with
    // every insert.
    QTextCharFormat format;
};

DebugTextEdit::DebugTextEdit(QWidget *parent)
    : QTextEdit(parent)
    , d(std::make_unique<DebugTextEditPrivate>())
{
    document()->setUndoRedoEnabled(false);
    // A device talking at the link's top rate would otherwise grow the view
    // by hundreds of megabytes an hour; the oldest lines go first. The log
    // file keeps everything.
    document()->setMaximumBlockCount(MaxLines);
    d->stream = std::make_unique<AnsiStream>();
    d->insertion = QTextCursor(document());
    // The stream parses on the device's thread; these arrive queued then.
    AnsiStream *stream = d->stream.get();
    connect(stream, &AnsiStream::fgColor, this, &DebugTextEdit::setForegroundColor);
    connect(stream, &AnsiStream::bgColor, this, &DebugTextEdit::setBackgroundColor);
    connect(stream, &AnsiStream::textReady, this, qOverload<QString>(&DebugTextEdit::debugText));
    connect(stream, &AnsiStream::bold, this, &DebugTextEdit::setBold);
    connect(stream, &AnsiStream::backspace, this, &DebugTextEdit::backspace);
    connect(stream, &AnsiStream::deleteLine, this, &DebugTextEdit::deleteLine);
}

// The stream goes first: its detach waits out a parse still running.
DebugTextEdit::~DebugTextEdit()
{
    d->stream.reset();
}

void DebugTextEdit::setDevice(QIODevice *device)
{
    d->stream->setDevice(device);
}

void DebugTextEdit::setLogFile(std::shared_ptr<QFile> file)
{
    d->logFile = std::move(file);
}

AnsiStream *DebugTextEdit::stream() const
{
    return d->stream.get();
}

bool DebugTextEdit::isPaused() const
{
    return d->paused;
}

void DebugTextEdit::setPause(bool bPaused)
{
    d->paused = bPaused;
}

void DebugTextEdit::sendPassword()
{
    const QByteArray line = "\r\n" + AppSettings::instance()->consolePassword().toLocal8Bit() + "\r\n";
    d->stream->write(line);
}

void DebugTextEdit::sendLoopbackTest()
{
    d->stream->write(QByteArrayLiteral("\r\n/\r\n"));
    d->stream->write(QByteArrayLiteral("\r\nparrotck\r\n"));
    d->stream->write(QByteArrayLiteral("\r\nloopback\r\n"));
}

void DebugTextEdit::writeNote(QString note)
{
    debugText(note);
}

void DebugTextEdit::debugText(QString s, bool)
{
    debugText(s);
}

void DebugTextEdit::debugText(QString s)
{
    d->insertion.clearSelection();
    d->insertion.movePosition(QTextCursor::End);
    d->insertion.insertText(s, d->format);
    if (d->logFile) {
        // Reopened per piece so the file is complete whenever it is read.
        if (d->logFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            d->logFile->write(s.toUtf8());
            d->logFile->close();
        }
    }
    if (!d->paused)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void DebugTextEdit::setBold(bool bBold)
{
    d->format.setFontWeight(bBold ? 700 : 400);
}

void DebugTextEdit::setForegroundColor(QColor c)
{
    d->format.setForeground(c);
}

void DebugTextEdit::setBackgroundColor(QColor c)
{
    d->format.setBackground(c);
}

void DebugTextEdit::backspace()
{
    d->insertion.deletePreviousChar();
}

void DebugTextEdit::deleteLine()
{
    d->insertion.select(QTextCursor::LineUnderCursor);
    d->insertion.removeSelectedText();
    d->insertion.clearSelection();
}

void DebugTextEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Up)
        d->stream->sendArrowKey(0);
    else if (event->key() == Qt::Key_Down)
        d->stream->sendArrowKey(1);
    else if (!event->text().isEmpty())
        d->stream->write(event->text().toLocal8Bit());
    event->accept();
}
