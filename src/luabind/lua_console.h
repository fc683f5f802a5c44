#pragma once

#include <QStringList>
#include <QTextEdit>

#include <memory>

namespace QtLua {

class ConsolePrivate;

// A terminal-like text pane with a line editor: a coloured prompt above which
// the transcript is protected, history with search, completion through a
// signal, and output collected and written once per event-loop pass, with
// colour sequences ESC "[" n "m" (n a Qt::GlobalColor, 0 or none for the
// default) and a bounded scroll-back: scroll_back lines, and no more text
// than that many lines of four view rows each (text_width wide), so that long
// wrapped lines keep fewer. One pass writes at most a screenful (but always a
// whole line): more output waits for the next pass, and the oldest of it goes
// first when it outgrows the scroll-back.
//
// With promptWaits set, the prompt after a validated line waits until its
// owner says the line has run (releasePrompt) and the output given before
// that is written: a line's output comes before the next prompt. Text typed
// meanwhile stays below the output, and lines entered meanwhile wait and are
// entered at that prompt in turn.
class Console : public QTextEdit
{
    Q_OBJECT
    Q_PROPERTY(int history_size READ historySize WRITE setHistorySize)
    Q_PROPERTY(int text_width READ textWidth WRITE setTextWidth)
    Q_PROPERTY(int text_height READ textHeight WRITE setTextHeight)
    Q_PROPERTY(int scroll_back READ scrollBack WRITE setScrollBack)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt)

public:
    Console(QWidget *parent, const QString &prompt, const QStringList &history = {});
    ~Console() override;

    int historySize() const;
    // Below 1 counts as 1: the line being edited always has its entry.
    void setHistorySize(int size);
    int textWidth() const;
    void setTextWidth(int width);
    int textHeight() const;
    void setTextHeight(int height);
    int scrollBack() const;
    void setScrollBack(int lines);
    QString prompt() const;
    void setPrompt(const QString &prompt);

    // The history, ending with the entry of the line being edited.
    QStringList history() const;
    // Where the input line starts (after the prompt and one blank).
    int inputPos() const;
    // The characters one pass writes at most: what the console shows at
    // once, text_width x text_height.
    qsizetype outputPerPass() const;

    // The characters the transcript keeps at most: scroll_back lines of a
    // few view rows each. Output waiting to be written keeps no more either.
    qsizetype scrollBackCharacters() const;

    // Output collected and not written yet.
    bool hasPendingOutput() const;

    bool promptWaits() const;
    void setPromptWaits(bool waits);
    // A validated line waits for releasePrompt before the next prompt shows.
    bool isPromptHeld() const;

    QSize sizeHint() const override;

public slots:
    // Collects output; it is written on the next event-loop pass.
    void print(const QString &str, bool linefeed);
    // The line validated last has run: the prompt shows once the output
    // collected so far is written. Nothing when no prompt waits.
    void releasePrompt();

signals:
    void line_validate(const QString &str);
    void get_completion_list(const QString &prefix, QStringList &list, int &cursor_offset);
    // The console is about to start a line of its own below the output (a
    // validated line, an abandoned one): output from here on starts a new
    // line. A receiver may give the text that ends the output line under way
    // (the marker of a cut line); it is written where that line ends.
    void lineStarting(QString &ending);
    // A pass wrote the last of the output collected.
    void outputWritten();

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class ConsolePrivate;
    std::unique_ptr<ConsolePrivate> d;
};

} // namespace QtLua
