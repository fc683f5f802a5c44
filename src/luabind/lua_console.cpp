/*
 * Runs a terminal-like pane in which transcript, prompt and editable line share one QTextDocument
 * and are told apart only by positions kept in ConsolePrivate. Printed text collects in pending; a
 * timer drives flush, which has writeOutput insert it at outputPos and move the positions behind
 * it. Return goes through enterLine to validateLine, which turns the typed line into transcript
 * and emits line_validate. The next prompt comes from showPrompt, at once or, when the owner holds
 * it back, after releasePrompt and the last pending output. Code that inserts or removes text
 * before inputPos has to shift the positions by the same amount.
 */
#include "luabind/lua_console.h"

#include "luabind/console_output.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace QtLua {

// The console's state and its edits of the document. The positions keep the order outputPos <=
// promptPos <= inputPos: a completion list fills the first gap, the prompt and its blank the
// second. validateLine leaves all three equal, so until the next prompt typed text starts directly
// where output goes in.
class ConsolePrivate
{
public:
    explicit ConsolePrivate(Console *q)
        : q(q)
    {}

    // Colour 0 gives the default format; a number above it sets the foreground to that
    // Qt::GlobalColor and keeps the font.
    QTextCharFormat colourFormat(int colour) const
    {
        QTextCharFormat f = format;
        if (colour > 0)
            f.setForeground(QColor(static_cast<Qt::GlobalColor>(colour)));
        return f;
    }

    // Undo off while the console edits its own text, so the user's undo never
    // reaches into the transcript.
    void showPrompt();
    void clearCompletionList();
    void validateLine();
    void enterLine();
    void showDuePrompt();
    void trim();
    void flush();
    void writeOutput(const QString &text);
    void startedLine();
    void complete();
    void historySearch(int direction);
    void setInputLine(const QString &text);
    QString inputLine() const;
    void moveWord(QTextCursor &cursor, bool back) const;
    void shiftFrom(int from, int delta);

    Console *q;
    QTextCharFormat format;
    // Where the next output goes in; a completion list, when shown, starts here.
    int outputPos = 0;
    // Where the prompt starts; equal to outputPos when no completion list is shown.
    int promptPos = 0;
    int inputPos = 0;
    // The other end of the span that Ctrl+W cuts and Alt+W copies: set by Ctrl+Space, back at
    // inputPos with each new prompt.
    int markPos = 0;
    QString prompt;
    QStringList history;
    // The history entry shown in the input line; the last entry belongs to the line being written.
    int historyIndex = 0;
    int historySize = 100;
    // Anchored at the end, so it matches the name that stops at the cursor: "print(foo.ba" gives
    // "foo.ba".
    QRegularExpression completionPattern{QStringLiteral("[_.:a-zA-Z0-9]+$")};
    int textWidth = 80;
    int textHeight = 25;
    int scrollBack = 1000;
    // The view rows a kept line takes on average at most: the text the
    // document keeps is bounded by scroll_back lines of this many rows.
    static constexpr int rowsPerLine = 4;
    OutputBuffer pending;
    // Id of the timer for the next flush, 0 when none runs.
    int flushTimer = 0;
    // The cursor position at the last left press, which the release puts back.
    int pressPos = 0;
    bool promptWaits = false;
    // A validated line runs; the prompt after it waits for its release.
    bool promptHeld = false;
    // Released: the prompt shows once the pending output is written.
    bool promptDue = false;
    // Lines entered while the prompt waited, oldest first.
    QStringList waitingLines;

    // With the defaults, 1000 lines of 80 columns and 4 rows give 320000 characters. A width below
    // 1 counts as 1, so the budget does not drop to 0.
    qsizetype scrollBackCharacters() const
    {
        return qsizetype(scrollBack) * std::max(textWidth, 1) * rowsPerLine;
    }
};

// Writes at the document's end, so text typed before the call would land above the prompt: callers
// move it away first. Setting outputPos and promptPos equal also gives up track of a completion
// list, which would then stay in the transcript.
void ConsolePrivate::showPrompt()
{
    q->setUndoRedoEnabled(false);
    QTextCursor cursor = q->textCursor();
    cursor.movePosition(QTextCursor::End);
    outputPos = promptPos = cursor.position();
    cursor.insertText(prompt, colourFormat(Qt::blue));
    cursor.insertText(QStringLiteral(" "), format);
    inputPos = markPos = cursor.position();
    q->setTextCursor(cursor);
    q->setCurrentCharFormat(format);
    q->setUndoRedoEnabled(true);
}

// Removes the text between outputPos and promptPos and pulls the later positions back. With
// outputPos 100, promptPos 130 and inputPos 132, 30 characters go, leaving promptPos at 100 and
// inputPos at 102.
void ConsolePrivate::clearCompletionList()
{
    if (promptPos == outputPos)
        return;
    q->setUndoRedoEnabled(false);
    QTextCursor cursor(q->document());
    cursor.setPosition(outputPos);
    cursor.setPosition(promptPos, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    const int removed = promptPos - outputPos;
    inputPos -= removed;
    markPos -= removed;
    promptPos = outputPos;
    q->setUndoRedoEnabled(true);
}

// Everything from inputPos to the document's end. QTextCursor gives line breaks in a selection as
// paragraph separators, so a pasted text of several lines needs them turned back into newlines.
QString ConsolePrivate::inputLine() const
{
    QTextCursor cursor(q->document());
    cursor.setPosition(inputPos);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    return cursor.selectedText().replace(QChar::ParagraphSeparator, u'\n');
}

// Replaces the whole input and leaves the cursor behind it. Switching undo off also empties Qt's
// undo stack, so a recalled history line cannot be undone into the one before it.
void ConsolePrivate::setInputLine(const QString &text)
{
    q->setUndoRedoEnabled(false);
    QTextCursor cursor(q->document());
    cursor.setPosition(inputPos);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.insertText(text, format);
    q->setTextCursor(cursor);
    q->setUndoRedoEnabled(true);
}

// Turns the input line into transcript, records it in the history and emits it trimmed. The caller
// shows the next prompt, unless promptHeld is set on return. A blank line neither enters the
// history nor reaches the receiver.
void ConsolePrivate::validateLine()
{
    const QString line = inputLine().trimmed();
    while (history.size() > historySize)
        history.removeFirst();
    // The line moves to the end of the history instead of appearing twice: with "a", "b" and the
    // open entry, entering "a" leaves "b", "a" and a new open entry.
    if (!line.isEmpty()) {
        if (history.size() > 1) {
            for (qsizetype i = history.size() - 2; i >= 0; --i) {
                if (history[i] == line) {
                    history.removeAt(i);
                    break;
                }
            }
        }
        history.last() = line;
        history.append(QString());
    }
    historyIndex = static_cast<int>(history.size()) - 1;

    // Has to come before the new block: it ends the output line under way while outputPos still
    // stands above the prompt.
    startedLine();
    QTextCursor cursor = q->textCursor();
    cursor.clearSelection();
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    q->setTextCursor(cursor);
    // Output now goes below the entered line, and the old prompt with its line can no longer be
    // edited.
    outputPos = cursor.position();
    promptPos = inputPos = markPos = outputPos;
    if (!line.isEmpty()) {
        // Set before the signal, so a receiver already sees the prompt as held.
        promptHeld = promptWaits;
        emit q->line_validate(line);
    }
    trim();
}

// Return: the line is validated and the prompt shown, unless a prompt waits
// already: then the line waits for it.
void ConsolePrivate::enterLine()
{
    // The line is kept untrimmed until its own prompt comes; a blank one is dropped.
    if (promptHeld) {
        const QString line = inputLine();
        if (!line.trimmed().isEmpty())
            waitingLines.append(line);
        setInputLine(QString());
        return;
    }
    // Once validateLine has moved outputPos to the end, the list could no longer be found and
    // would stay in the transcript.
    clearCompletionList();
    validateLine();
    if (!promptHeld)
        showPrompt();
}

// The prompt goes below the output and above what was typed meanwhile; lines
// that waited are entered at it in turn.
void ConsolePrivate::showDuePrompt()
{
    promptHeld = promptDue = false;
    // Taken out first because showPrompt writes at the document's end; it goes back in after the
    // loop, behind the new prompt.
    const QString typed = inputLine();
    setInputLine(QString());
    showPrompt();
    // With promptWaits set, the first line that is not blank holds the prompt again and ends the
    // loop. Of two waiting lines "a" and "b", "a" is entered now and "b" after the next release.
    while (!promptHeld && !waitingLines.isEmpty()) {
        setInputLine(waitingLines.takeFirst());
        validateLine();
        if (!promptHeld)
            showPrompt();
    }
    setInputLine(typed);
    q->ensureCursorVisible();
}

// The document keeps scroll_back lines, and no more text than that many lines
// of a few view rows each: the oldest lines go first, the newest line and
// the prompt line always stay. Removing lines lays the whole document out
// again and may copy all of its text, so a document of long wrapped lines
// would make every trim, and with it the window, slow. The positions follow
// the removed text.
void ConsolePrivate::trim()
{
    QTextDocument *document = q->document();
    const int before = document->characterCount();
    const qint64 budget = scrollBackCharacters();
    // The line limit comes first, then the loop gives up further lines for the character budget.
    // If the document is 500 characters over and its oldest lines have 300 and 400, both go: the
    // excess falls to 200, then to -200. At least two lines stay, however long they are.
    int keep = std::min(document->blockCount(), scrollBack);
    qint64 excess = before - budget;
    for (QTextBlock block = document->findBlockByNumber(document->blockCount() - keep);
         excess > 0 && keep > 2 && block.isValid(); block = block.next()) {
        excess -= block.length();
        --keep;
    }
    if (keep >= document->blockCount())
        return;
    // Setting the maximum deletes the oldest blocks at once. It goes back to 0 because a standing
    // limit would also delete lines during later inserts, without the positions following. Qt
    // switches undo off here too; flush and showPrompt switch it on again.
    document->setMaximumBlockCount(keep);
    document->setMaximumBlockCount(0);
    const int removed = before - document->characterCount();
    if (removed <= 0)
        return;
    // If 60 characters went, an outputPos of 5000 becomes 4940. A position inside the removed text
    // ends at 0.
    for (int *pos : {&outputPos, &promptPos, &inputPos, &markPos, &pressPos})
        *pos = std::max(0, *pos - removed);
}

// outputPos is left out, as writeOutput moves it itself after this call.
void ConsolePrivate::shiftFrom(int from, int delta)
{
    for (int *pos : {&promptPos, &inputPos, &markPos})
        if (*pos >= from)
            *pos += delta;
}

// Output waiting with an unfinished line would continue the console's own
// line: it ends where it is. The ending the owner gives goes where the output
// line ends: after the unfinished line waiting, or else in the transcript.
void ConsolePrivate::startedLine()
{
    QString ending;
    // The ending comes back through a reference, so a receiver has to be connected directly and
    // fill it in before emit returns.
    emit q->lineStarting(ending);
    if (!ending.isEmpty()) {
        if (pending.hasPartial()) {
            pending.append(ending, scrollBack, scrollBackCharacters());
        } else {
            // With nothing partial waiting, the unfinished line is already in the document and
            // ends at outputPos.
            q->setUndoRedoEnabled(false);
            writeOutput(ending);
            q->setUndoRedoEnabled(true);
        }
    }
    pending.endLine();
}

// Trimmed after the insert, so the document never holds more than the
// scroll-back, and written a screenful at a time, so that no pass holds the
// window for long whatever waits. While more waits, the next pass comes after
// a rest as long as this pass took: a script printing without end keeps the
// window's thread busy at most half of the time, and on a busy machine that
// thread still gets its turn at once when input comes.
void ConsolePrivate::flush()
{
    // Cleared first, so that a print arriving during this pass can start a timer of its own.
    if (flushTimer) {
        q->killTimer(flushTimer);
        flushTimer = 0;
    }
    if (pending.isEmpty())
        return;
    QElapsedTimer took;
    took.start();
    // At most a screenful, 2000 characters with the default 80 x 25; a line that is longer comes
    // whole.
    const QString text = pending.take(q->outputPerPass());
    // Runs when flush returns, after insert and trim, so the measured time covers both. A pass of
    // 12 ms is followed by a rest of 12 ms.
    const auto next = qScopeGuard([this, &took] {
        const int rest = int(took.elapsed());
        if (pending.isEmpty()) {
            emit q->outputWritten();
            // What came meanwhile is written before the prompt.
            if (promptDue && pending.isEmpty())
                showDuePrompt();
            return;
        }
        // A print during this pass may have started a timer with no delay, which would cut the
        // rest short.
        if (flushTimer)
            q->killTimer(flushTimer);
        flushTimer = q->startTimer(rest, Qt::CoarseTimer);
    });
    q->setUndoRedoEnabled(false);
    writeOutput(text);
    trim();
    // Moving the text cursor takes over the format of the text beside it; without this the user
    // could go on typing in an output colour.
    q->setCurrentCharFormat(format);
    q->setUndoRedoEnabled(true);
}

// Inserts the output at the output position, the cursor and the positions
// after it moving with it. Undo is off.
void ConsolePrivate::writeOutput(const QString &text)
{
    const QTextCursor saved = q->textCursor();
    // Kept as two numbers so that a selection survives with its direction.
    int anchor = saved.anchor();
    int position = saved.position();

    QTextCursor cursor(q->document());
    cursor.setPosition(outputPos);
    // Each call starts in the default format. Colour sequences change it for the text behind them
    // and are not inserted themselves.
    QTextCharFormat current = format;
    qsizetype from = 0;
    for (ColourSequence s = nextColourSequence(text, 0); s.start >= 0; s = nextColourSequence(text, s.end)) {
        if (s.start > from)
            cursor.insertText(text.mid(from, s.start - from), current);
        if (s.colour >= 0)
            current = colourFormat(s.colour);
        from = s.end;
    }
    if (from < text.size())
        cursor.insertText(text.mid(from), current);

    // Measured from the cursor and not from the text's length, which still counts the colour
    // sequences. For 4 characters at outputPos 100, an inputPos of 102 becomes 106. A caret
    // exactly at outputPos moves too, so it stays below the output.
    const int inserted = cursor.position() - outputPos;
    if (anchor >= outputPos)
        anchor += inserted;
    if (position >= outputPos)
        position += inserted;
    shiftFrom(outputPos, inserted);
    outputPos += inserted;
    QTextCursor restored(q->document());
    restored.setPosition(anchor);
    restored.setPosition(position, QTextCursor::KeepAnchor);
    q->setTextCursor(restored);
}

// Completes the name before the cursor. One proposal replaces it; several replace it with their
// common start and are listed above the prompt, in place of an earlier list. No name or no
// proposal only removes that list.
void ConsolePrivate::complete()
{
    QTextCursor cursor = q->textCursor();
    const int end = cursor.position();
    QTextCursor span(q->document());
    span.setPosition(inputPos);
    // A cursor above the input line gives an empty span, and so no match.
    span.setPosition(std::max(end, inputPos), QTextCursor::KeepAnchor);
    const QRegularExpressionMatch match = completionPattern.match(span.selectedText());
    if (!match.hasMatch()) {
        clearCompletionList();
        return;
    }
    const QString prefix = match.captured();
    QStringList list;
    int offset = 0;
    // List and offset come back through references, so the receiver must have answered when emit
    // returns.
    emit q->get_completion_list(prefix, list, offset);

    auto replacePrefix = [&](const QString &with) {
        QTextCursor c = q->textCursor();
        c.setPosition(end - static_cast<int>(prefix.size()));
        c.setPosition(end, QTextCursor::KeepAnchor);
        c.insertText(with, format);
        q->setTextCursor(c);
    };

    if (list.isEmpty()) {
        clearCompletionList();
        return;
    }
    if (list.size() == 1) {
        replacePrefix(list.first());
        if (offset != 0) {
            QTextCursor c = q->textCursor();
            // The offset counts from the end of the inserted text: "foo()" with -1 puts the cursor
            // between the parentheses. characterCount includes the closing paragraph separator, so
            // the last valid position is one less.
            c.setPosition(std::clamp(c.position() + offset, inputPos, q->document()->characterCount() - 1));
            q->setTextCursor(c);
        }
        clearCompletionList();
        return;
    }

    // The shortest entry bounds the comparison, so no index runs past an entry. For "string.find",
    // "string.format" and "string.gsub" the length starts at 11 and shrinks to 8, then to 7:
    // "string." is filled in.
    qsizetype common = std::min_element(list.begin(), list.end(), [](const QString &a, const QString &b) {
                           return a.size() < b.size();
                       })->size();
    for (const QString &entry : list) {
        qsizetype i = 0;
        while (i < common && entry[i] == list.first()[i])
            ++i;
        common = i;
    }
    if (common > 0)
        replacePrefix(list.first().left(common));

    q->setUndoRedoEnabled(false);
    QTextCursor c(q->document());
    c.setPosition(outputPos);
    c.setPosition(promptPos, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    const QTextCharFormat entryFormat = colourFormat(Qt::darkRed);
    for (const QString &entry : list)
        c.insertText(entry + u'\n', entryFormat);
    // Only a note: the entries given have all been written above it.
    if (list.size() >= 200)
        c.insertText(QStringLiteral("...too many entries...\n"), colourFormat(Qt::darkBlue));
    // promptPos still holds its old value here, so this is the difference between the two lists.
    // An old list of 30 characters and a new one of 50 move inputPos by 20.
    const int delta = c.position() - promptPos;
    promptPos = c.position();
    inputPos += delta;
    markPos += delta;
    // The edit cursor moved with the text before it.
    q->setCurrentCharFormat(format);
    q->setUndoRedoEnabled(true);
}

// Looks for the selected text, or else the typed line, in older (-1) or newer (1) entries. The hit
// is left selected, so pressing the key again goes on with the same text from the entry found.
// Without a hit, line and index stay as they are.
void ConsolePrivate::historySearch(int direction)
{
    QTextCursor cursor = q->textCursor();
    const QString needle = cursor.hasSelection() ? cursor.selectedText() : inputLine().trimmed();
    if (needle.isEmpty())
        return;
    for (int i = historyIndex + direction; i >= 0 && i < history.size(); i += direction) {
        const qsizetype at = history[i].indexOf(needle);
        if (at < 0)
            continue;
        historyIndex = i;
        setInputLine(history[i]);
        QTextCursor selection(q->document());
        selection.setPosition(inputPos + static_cast<int>(at));
        selection.setPosition(inputPos + static_cast<int>(at + needle.size()), QTextCursor::KeepAnchor);
        q->setTextCursor(selection);
        return;
    }
}

// Extends the selection by a word. Backwards it stops at inputPos to spare the prompt; forwards
// the document's end is limit enough.
void ConsolePrivate::moveWord(QTextCursor &cursor, bool back) const
{
    if (back) {
        cursor.movePosition(QTextCursor::PreviousWord, QTextCursor::KeepAnchor);
        if (cursor.position() < inputPos)
            cursor.setPosition(inputPos, QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::NextWord, QTextCursor::KeepAnchor);
    }
}

Console::Console(QWidget *parent, const QString &prompt, const QStringList &history)
    : QTextEdit(parent)
    , d(std::make_unique<ConsolePrivate>(this))
{
    d->format.setFontFamilies({QStringLiteral("monospace")});
    d->format.setFontFixedPitch(true);
    d->format.setFontItalic(false);
    d->format.setFontPointSize(12);
    d->prompt = prompt;
    d->history = history;
    setCurrentCharFormat(d->format);
    setWordWrapMode(QTextOption::WrapAnywhere);
    // Taken before the append, so it is the index of the empty entry added next for the first
    // line.
    d->historyIndex = static_cast<int>(d->history.size());
    d->history.append(QString());
    // Last, since it writes with the format and the prompt set above.
    d->showPrompt();
}

Console::~Console() = default;

int Console::historySize() const
{
    return d->historySize;
}

void Console::setHistorySize(int size)
{
    d->historySize = std::max(size, 1);
    const qsizetype excess = d->history.size() - d->historySize;
    // The oldest entries go and the index follows: cutting 120 entries to 100 moves index 119 to
    // 99.
    if (excess > 0) {
        d->history.remove(0, excess);
        d->historyIndex = std::max(0, d->historyIndex - static_cast<int>(excess));
    }
}

int Console::textWidth() const
{
    return d->textWidth;
}

void Console::setTextWidth(int width)
{
    d->textWidth = width;
}

int Console::textHeight() const
{
    return d->textHeight;
}

void Console::setTextHeight(int height)
{
    d->textHeight = height;
}

int Console::scrollBack() const
{
    return d->scrollBack;
}

// Takes effect with the next trim; text already shown is not cut here.
void Console::setScrollBack(int lines)
{
    d->scrollBack = std::max(lines, 1);
}

QString Console::prompt() const
{
    return d->prompt;
}

// The prompt on screen stays; the next showPrompt uses the new text.
void Console::setPrompt(const QString &prompt)
{
    d->prompt = prompt;
}

QStringList Console::history() const
{
    return d->history;
}

int Console::inputPos() const
{
    return d->inputPos;
}

qsizetype Console::scrollBackCharacters() const
{
    return d->scrollBackCharacters();
}

bool Console::promptWaits() const
{
    return d->promptWaits;
}

void Console::setPromptWaits(bool waits)
{
    d->promptWaits = waits;
}

bool Console::isPromptHeld() const
{
    return d->promptHeld;
}

void Console::releasePrompt()
{
    if (!d->promptHeld)
        return;
    d->promptDue = true;
    // With output still pending, the flush that writes the last of it shows the prompt.
    if (d->pending.isEmpty())
        d->showDuePrompt();
}

qsizetype Console::outputPerPass() const
{
    return std::max<qsizetype>(qsizetype(d->textWidth) * d->textHeight, 1);
}

QSize Console::sizeHint() const
{
    const QFontMetrics metrics(d->format.font());
    const QMargins margins = contentsMargins();
    return {margins.left() + d->textWidth * metrics.horizontalAdvance(u'x') + margins.right(),
            margins.top() + d->textHeight * metrics.lineSpacing() + margins.bottom()};
}

bool Console::hasPendingOutput() const
{
    return !d->pending.isEmpty();
}

void Console::print(const QString &str, bool linefeed)
{
    d->pending.append(linefeed ? str + u'\n' : str, d->scrollBack, d->scrollBackCharacters());
    // A timer already running is left alone, so printing does not shorten the rest between passes.
    // Qt starts timers only from the object's own thread, so print must run there.
    if (d->flushTimer == 0)
        d->flushTimer = startTimer(0, Qt::CoarseTimer);
}

void Console::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == d->flushTimer)
        d->flush();
}

void Console::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        d->pressPos = textCursor().position();
        // Read-only until the release, so a drag can select transcript text without changing it.
        setReadOnly(true);
        QTextEdit::mousePressEvent(event);
    } else if (event->button() == Qt::MiddleButton) {
        paste();
    } else {
        QTextEdit::mousePressEvent(event);
    }
}

void Console::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QTextEdit::mouseReleaseEvent(event);
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
    copy();
    QTextCursor cursor = textCursor();
    // The document may have become shorter since the press, so the old position is limited to its
    // end.
    cursor.setPosition(std::min(d->pressPos, document()->characterCount() - 1));
    setTextCursor(cursor);
    setReadOnly(false);
}

// Qt's word selection is left out.
void Console::mouseDoubleClickEvent(QMouseEvent *) {}

void Console::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const int key = event->key();
    // Other keys, such as the arrows, have codes outside this range and work only where a case
    // names them.
    const bool printable = key >= 0x20 && key <= 0x7e;
    QTextCursor cursor = textCursor();

    if (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier) {
        switch (key) {
        case Qt::Key_Tab:
            d->complete();
            break;
        case Qt::Key_Backspace:
        case Qt::Key_Left:
            // At inputPos both keys do nothing, which keeps the prompt out of reach.
            if (cursor.position() > d->inputPos)
                QTextEdit::keyPressEvent(event);
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            d->enterLine();
            break;
        case Qt::Key_Delete:
        case Qt::Key_Right:
            QTextEdit::keyPressEvent(event);
            break;
        case Qt::Key_Home:
            cursor.setPosition(d->inputPos);
            setTextCursor(cursor);
            break;
        case Qt::Key_End:
            cursor.movePosition(QTextCursor::End);
            setTextCursor(cursor);
            break;
        case Qt::Key_Up:
        case Qt::Key_Down: {
            const int next = d->historyIndex + (key == Qt::Key_Up ? -1 : 1);
            if (next < 0 || next >= d->history.size())
                break;
            // The edited text is stored before moving on, so an unfinished line is there again
            // when Down returns to it.
            d->history[d->historyIndex] = d->inputLine();
            d->historyIndex = next;
            d->setInputLine(d->history[next]);
            break;
        }
        case Qt::Key_PageUp:
            verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
            // Returns past ensureCursorVisible, which would scroll straight back to the cursor.
            return;
        case Qt::Key_PageDown:
            verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
            return;
        default:
            if (printable)
                QTextEdit::keyPressEvent(event);
            break;
        }
        ensureCursorVisible();
    } else if (modifiers == Qt::ShiftModifier || modifiers == Qt::GroupSwitchModifier) {
        if (printable) {
            QTextEdit::keyPressEvent(event);
            ensureCursorVisible();
        }
    } else if (modifiers == Qt::ControlModifier) {
        // Cuts between the cursor and the given position into the clipboard. Callers clear the
        // selection first, so that it starts at the cursor.
        auto cutTo = [&](int position) {
            cursor.setPosition(position, QTextCursor::KeepAnchor);
            setTextCursor(cursor);
            cut();
        };
        switch (key) {
        case Qt::Key_Space:
            d->markPos = cursor.position();
            break;
        case Qt::Key_A:
            cursor.setPosition(d->inputPos);
            setTextCursor(cursor);
            break;
        case Qt::Key_C:
            // The line is abandoned: the new prompt edits a fresh last entry.
            // While a prompt waits, what was typed for it is.
            d->history.last().clear();
            d->historyIndex = static_cast<int>(d->history.size()) - 1;
            if (d->promptHeld) {
                d->setInputLine(QString());
                break;
            }
            d->startedLine();
            // Fetched again because startedLine may have written to the transcript and moved the
            // cursor.
            cursor = textCursor();
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(QStringLiteral("\n"), d->format);
            setTextCursor(cursor);
            // Has to precede showPrompt, which makes outputPos and promptPos equal and would leave
            // the list behind.
            d->clearCompletionList();
            d->showPrompt();
            break;
        case Qt::Key_E:
            cursor.movePosition(QTextCursor::End);
            setTextCursor(cursor);
            break;
        case Qt::Key_F:
            d->historySearch(1);
            break;
        case Qt::Key_R:
            d->historySearch(-1);
            break;
        case Qt::Key_K:
            cursor.clearSelection();
            cutTo(document()->characterCount() - 1);
            break;
        case Qt::Key_U:
            cursor.clearSelection();
            cutTo(d->inputPos);
            break;
        case Qt::Key_W:
            cursor.clearSelection();
            cutTo(std::max(d->markPos, d->inputPos));
            break;
        case Qt::Key_V:
        case Qt::Key_Y:
            paste();
            break;
        case Qt::Key_Z:
        case Qt::Key_Underscore:
            // Reaches back only to the console's last own edit, since that emptied the undo stack.
            undo();
            break;
        default:
            break;
        }
        ensureCursorVisible();
    } else if (modifiers == Qt::AltModifier) {
        switch (key) {
        case Qt::Key_B:
            cursor.movePosition(QTextCursor::PreviousWord);
            // A word step can land in the prompt; the input line's start is the limit.
            cursor.setPosition(std::max(cursor.position(), d->inputPos));
            setTextCursor(cursor);
            break;
        case Qt::Key_F:
            cursor.movePosition(QTextCursor::NextWord);
            setTextCursor(cursor);
            break;
        case Qt::Key_D:
            cursor.clearSelection();
            d->moveWord(cursor, false);
            // Removed without going to the clipboard, unlike the cuts under Ctrl.
            cursor.removeSelectedText();
            setTextCursor(cursor);
            break;
        case Qt::Key_W: {
            QTextCursor span(document());
            span.setPosition(d->markPos);
            span.setPosition(cursor.position(), QTextCursor::KeepAnchor);
            QApplication::clipboard()->setText(span.selectedText().replace(QChar::ParagraphSeparator, u'\n'));
            break;
        }
        case Qt::Key_Backspace:
            cursor.clearSelection();
            d->moveWord(cursor, true);
            cursor.removeSelectedText();
            setTextCursor(cursor);
            break;
        default:
            break;
        }
    }
}

} // namespace QtLua
