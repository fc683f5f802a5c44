#pragma once

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QString>

#include <memory>

class QIODevice;
class AnsiStreamPrivate;

// Splits the device's debug text into text runs and the few ANSI control
// sequences its console uses: SGR colours and bold, erase-line as backspace
// and line deletion. A sequence ends at its final byte; one of another kind
// is dropped whole, so the text after it stays. Other escapes are dropped
// whole too: two-byte ones ("ESC 7", "ESC ( B") and command strings (OSC and
// its kin) up to their BEL or ESC \ terminator. The parser runs on the thread
// that emits the device's readyRead (the protocol client's notification
// thread), so the device's ring keeps one reader on its one writer's thread;
// the signals reach the view queued. State persists between reads, so a
// sequence may be split. Connecting to a device reads what it already holds.
class AnsiStream : public QObject
{
    Q_OBJECT
public:
    AnsiStream();
    ~AnsiStream() override;

    // Null detaches. Returns only once no parse for the previous device runs.
    // A new device is read at once (on the calling thread).
    void setDevice(QIODevice *device);
    QIODevice *device() const;

    // To the device, when there is one.
    void write(const QByteArray &bytes);
    // 0 cursor up, 1 cursor down; other keys send nothing.
    void sendArrowKey(int key);

signals:
    void bold(bool bBold);
    void textReady(QString text);
    void fgColor(QColor c);
    void bgColor(QColor c);
    void backspace();
    void deleteLine();

public slots:
    // Reads and parses everything the device holds.
    void dataReady();

private:
    // One byte of the stream; text goes into run.
    void parseByte(char byte, QString &run);
    // Acts on a complete sequence: SGR ('m') and erase-line ('K').
    void finishSequence(char finalByte, const QString &parameters);
    void applySgr(const QString &parameter);

    std::unique_ptr<AnsiStreamPrivate> d;
};
