#pragma once

#include <QColor>
#include <QTextEdit>

#include <memory>

class AnsiStream;
class DebugTextEditPrivate;
class QFile;
class QIODevice;

// The device's debug text as it arrives, with the colours and weight its
// control sequences ask for. Every key typed here goes to the device, which
// echoes what should be shown; typing never edits the view. The view keeps
// the last MaxLines lines, each cut by the shared line rule; once a log file
// is set, the text shown is appended to it line by line as each line ends,
// as the view shows it (what the device erased is not kept). The line still
// open is written when the log is replaced, the view is cleared or goes.
class DebugTextEdit : public QTextEdit
{
    Q_OBJECT
public:
    static constexpr int MaxLines = 100000;

    explicit DebugTextEdit(QWidget *parent = nullptr);
    ~DebugTextEdit() override;

    void setDevice(QIODevice *device);
    void setLogFile(std::shared_ptr<QFile> file);
    // The shown text up to the line still open.
    QString completedLines() const;
    AnsiStream *stream() const;
    bool isPaused() const;

public slots:
    // Paused, the view no longer follows new text; text is still shown.
    void setPause(bool bPaused);
    void sendPassword();
    void sendLoopbackTest();
    void writeNote(QString note);
    void debugText(QString s, bool bAppMessage);
    void debugText(QString s);
    void setBold(bool bBold);
    void setForegroundColor(QColor c);
    void setBackgroundColor(QColor c);
    void backspace();
    void deleteLine();
    // Clears the view; the log keeps what it showed.
    void clearView();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::unique_ptr<DebugTextEditPrivate> d;
};
