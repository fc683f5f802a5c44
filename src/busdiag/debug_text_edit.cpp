#include "busdiag/debug_text_edit.h"

#include "busdiag/ansi_stream.h"
#include "settings/app_settings.h"
#include "widgets/bounded_text.h"

#include <QFile>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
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
    // The last line written to the log file whole, line end included: the
    // one a backspace over its line end takes back.
    QString loggedLine;
    // What the device's sequences set last. A moved QTextCursor takes the
    // format of the text beside it, so the attributes live here and go with
    // every insert.
    QTextCharFormat format;
    // The line being written, cut by the shared rule as it comes: a device
    // that never ends its line costs the view no more than a long line.
    BoundedText::StreamedLine line;

    bool appendToLog(const QString &text);
    // The device may still erase the line being written, so the log gets a
    // line once it ends; what is left is written when the log is let go.
    void logCompletedLines(const QString &pending, const QString &inserted);
    void takeBackLoggedLine();
    void flushPendingLine(const QTextDocument *document);
};

bool DebugTextEditPrivate::appendToLog(const QString &text)
{
    // Reopened per piece so the file is complete whenever it is read.
    if (!logFile || text.isEmpty() ||
        !logFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return false;
    logFile->write(text.toUtf8());
    logFile->close();
    return true;
}

void DebugTextEditPrivate::logCompletedLines(const QString &pending, const QString &inserted)
{
    const qsizetype end = inserted.lastIndexOf(QLatin1Char('\n'));
    if (end < 0)
        return;
    const QString lines = pending + inserted.left(end + 1);
    if (!appendToLog(lines))
        return;
    const qsizetype previousEnd =
        lines.size() < 2 ? -1 : lines.lastIndexOf(QLatin1Char('\n'), lines.size() - 2);
    loggedLine = lines.mid(previousEnd + 1);
}

void DebugTextEditPrivate::takeBackLoggedLine()
{
    if (!logFile || loggedLine.isEmpty())
        return;
    const qint64 size = logFile->size();
    qint64 length = loggedLine.toUtf8().size();
#ifdef Q_OS_WIN
    length += loggedLine.count(QLatin1Char('\n')); // text mode wrote CR LF
#endif
    if (size >= length)
        logFile->resize(size - length);
    loggedLine.clear();
}

void DebugTextEditPrivate::flushPendingLine(const QTextDocument *document)
{
    appendToLog(document->lastBlock().text());
    loggedLine.clear();
}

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
    d->flushPendingLine(document());
}

void DebugTextEdit::setDevice(QIODevice *device)
{
    d->stream->setDevice(device);
}

void DebugTextEdit::setLogFile(std::shared_ptr<QFile> file)
{
    if (file != d->logFile)
        d->flushPendingLine(document());
    d->logFile = std::move(file);
}

QString DebugTextEdit::completedLines() const
{
    return toPlainText().left(document()->lastBlock().position());
}

void DebugTextEdit::clearView()
{
    d->flushPendingLine(document());
    clear();
    d->line.restart(0);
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
    const QString shown = d->line.feed(s);
    const QString pending = document()->lastBlock().text();
    d->insertion.clearSelection();
    d->insertion.movePosition(QTextCursor::End);
    if (!shown.isEmpty())
        d->insertion.insertText(shown, d->format);
    d->logCompletedLines(pending, shown);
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
    if (d->line.eraseHidden())
        return;
    // At the start of the last line the character erased is the line end
    // of the line before, which the log holds already.
    const QTextBlock last = document()->lastBlock();
    if (d->insertion.position() == last.position() && last.previous().isValid())
        d->takeBackLoggedLine();
    d->insertion.deletePreviousChar();
    d->line.restart(d->insertion.positionInBlock());
}

// The text line, whatever the view's width wraps it into: what is erased
// never depends on the window's size.
void DebugTextEdit::deleteLine()
{
    d->insertion.clearSelection();
    d->insertion.movePosition(QTextCursor::StartOfBlock);
    d->insertion.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    d->insertion.removeSelectedText();
    d->line.restart(0);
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
