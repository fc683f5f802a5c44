#include "busdiag/ansi_stream.h"

#include <QIODevice>

#include <algorithm>
#include <mutex>

namespace {

constexpr char Esc = 0x1B;
constexpr char Bel = 0x07;
// Longer parameter texts are not kept: such a sequence is dropped whole.
constexpr qsizetype MaxParameterLength = 32;
// A command string (OSC and its kin) without its terminator gives up here,
// so a device that never ends one cannot hide the console's text for good.
constexpr int MaxStringLength = 4096;
// Sequence numbers stop growing here: no number wraps round into a value
// that means something ("ESC[4294967327m" is no red).
constexpr int NumberCap = 1000000;
constexpr qint64 ReadChunk = 1024;

enum ParserState {
    Text = 0,
    EscapeSeen = 1,
    Sequence = 2,
    // ESC and intermediate bytes ("ESC ( B"), up to a final byte.
    EscapeIntermediate = 3,
    // A command string (OSC, DCS, SOS, PM, APC), up to BEL or ESC \.
    CommandString = 4,
    CommandStringEscape = 5,
};

// A control sequence is parameter and intermediate bytes up to its final
// byte.
bool isFinalByte(char byte)
{
    return uchar(byte) >= 0x40 && uchar(byte) <= 0x7E;
}

bool isSequenceByte(char byte)
{
    return uchar(byte) >= 0x20 && uchar(byte) <= 0x3F;
}

bool isIntermediateByte(char byte)
{
    return uchar(byte) >= 0x20 && uchar(byte) <= 0x2F;
}

// The final byte of a two-byte escape ("ESC 7", "ESC =", "ESC ( B").
bool isEscapeFinalByte(char byte)
{
    return uchar(byte) >= 0x30 && uchar(byte) <= 0x7E;
}

// What follows ESC to open a command string: OSC, DCS, SOS, PM, APC.
bool opensCommandString(char byte)
{
    return byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_';
}

// A sequence parameter is digits only; anything else is not a number. Large
// numbers stay large (capped), never wrap.
bool decimalValue(const QString &text, int &value)
{
    if (text.isEmpty())
        return false;
    value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
        value = std::min(value * 10 + (c.unicode() - u'0'), NumberCap);
    }
    return true;
}

} // namespace

// The device's readyRead reaches the parser through this guard, not through
// the stream itself: detaching clears the pointer under the mutex, which
// waits out a parse running on the notification thread and keeps any later
// call from starting one on a freed stream.
struct AnsiStreamGuard
{
    std::mutex mutex;
    AnsiStream *stream = nullptr;
};

class AnsiStreamPrivate
{
public:
    QIODevice *device = nullptr;
    std::shared_ptr<AnsiStreamGuard> guard;
    QMetaObject::Connection connection;
    int state = Text;
    QString parameter;
    // Bytes of the command string or intermediates of the escape so far.
    int dropped = 0;
    // The sequence's parameters went past what is kept.
    bool overlong = false;

    void detach()
    {
        QObject::disconnect(connection);
        if (guard) {
            std::lock_guard lock(guard->mutex);
            guard->stream = nullptr;
        }
        guard.reset();
        device = nullptr;
    }
};

AnsiStream::AnsiStream()
    : QObject(nullptr)
    , d(std::make_unique<AnsiStreamPrivate>())
{}

AnsiStream::~AnsiStream()
{
    d->detach();
}

void AnsiStream::setDevice(QIODevice *device)
{
    if (device == d->device)
        return;
    d->detach();
    if (!device)
        return;
    d->device = device;
    d->guard = std::make_shared<AnsiStreamGuard>();
    d->guard->stream = this;
    d->connection = connect(
        device, &QIODevice::readyRead, device,
        [guard = d->guard] {
            std::lock_guard lock(guard->mutex);
            if (guard->stream)
                guard->stream->dataReady();
        },
        Qt::DirectConnection);
    // What the device holds already is read now, not at its next piece: a
    // full buffer would otherwise drop that piece, and the first text shown
    // would be the old, cut off one. The guard keeps this read from running
    // beside one the device's thread starts.
    std::lock_guard lock(d->guard->mutex);
    dataReady();
}

QIODevice *AnsiStream::device() const
{
    return d->device;
}

void AnsiStream::write(const QByteArray &bytes)
{
    if (d->device)
        d->device->write(bytes);
}

void AnsiStream::sendArrowKey(int key)
{
    if (key == 0)
        write(QByteArray("\x1b[A", 3));
    else if (key == 1)
        write(QByteArray("\x1b[B", 3));
}

void AnsiStream::dataReady()
{
    QIODevice *device = d->device;
    if (!device)
        return;
    char chunk[ReadChunk];
    for (;;) {
        const qint64 count = device->read(chunk, ReadChunk);
        if (count <= 0)
            return;
        QString run;
        run.reserve(count);
        for (qint64 i = 0; i < count; ++i)
            parseByte(chunk[i], run);
        if (!run.isEmpty())
            emit textReady(run);
    }
}

void AnsiStream::parseByte(char byte, QString &run)
{
    // Text that a broken-off escape leaves: a line end stays, CR goes.
    const auto asText = [&] {
        d->state = Text;
        if (byte != '\r')
            run.append(QChar(uchar(byte)));
    };
    switch (d->state) {
    case Text:
        if (byte == Esc) {
            if (!run.isEmpty())
                emit textReady(run);
            run.clear();
            d->state = EscapeSeen;
        } else if (byte != '\r') {
            run.append(QChar(uchar(byte)));
        }
        break;
    case EscapeSeen:
        // Only control sequences (ESC [) act; every other escape is dropped
        // whole, its final byte and any string it carries included.
        d->dropped = 0;
        if (byte == '[') {
            d->parameter.clear();
            d->overlong = false;
            d->state = Sequence;
        } else if (byte == Esc) {
            // Starts over.
        } else if (opensCommandString(byte)) {
            d->state = CommandString;
        } else if (isIntermediateByte(byte)) {
            d->state = EscapeIntermediate;
        } else if (isEscapeFinalByte(byte)) {
            d->state = Text;
        } else {
            asText();
        }
        break;
    case EscapeIntermediate:
        if (byte == Esc)
            d->state = EscapeSeen;
        else if (isIntermediateByte(byte))
            d->state = ++d->dropped < MaxParameterLength ? EscapeIntermediate : Text;
        else if (isEscapeFinalByte(byte))
            d->state = Text;
        else
            asText();
        break;
    case CommandString:
        if (byte == Bel)
            d->state = Text;
        else if (byte == Esc)
            d->state = CommandStringEscape;
        else if (++d->dropped >= MaxStringLength)
            d->state = Text;
        break;
    case CommandStringEscape:
        if (byte == '\\') {
            d->state = Text;
        } else {
            // The string ended without its terminator; this ESC begins
            // whatever comes next.
            d->state = EscapeSeen;
            parseByte(byte, run);
        }
        break;
    case Sequence:
        if (byte == Esc) {
            d->parameter.clear();
            d->overlong = false;
            d->state = EscapeSeen;
        } else if (isFinalByte(byte)) {
            // The sequence ends here; only the kinds the console renders
            // act, every other kind is dropped whole.
            if (!d->overlong)
                finishSequence(byte, d->parameter);
            d->parameter.clear();
            d->overlong = false;
            d->state = Text;
        } else if (isSequenceByte(byte)) {
            if (d->parameter.size() < MaxParameterLength)
                d->parameter.append(QChar(uchar(byte)));
            else
                d->overlong = true;
        } else {
            // A byte no sequence holds (a line end, text) breaks it off and
            // stays text.
            d->parameter.clear();
            d->overlong = false;
            asText();
        }
        break;
    }
}

void AnsiStream::finishSequence(char finalByte, const QString &parameters)
{
    if (finalByte == 'm') {
        for (const QString &parameter : parameters.split(QLatin1Char(';')))
            applySgr(parameter);
    } else if (finalByte == 'K') {
        int value = 0;
        if (!decimalValue(parameters, value))
            emit backspace();
        else if (value == 2)
            emit deleteLine();
    }
}

void AnsiStream::applySgr(const QString &parameter)
{
    static const QColor colours[] = {Qt::black, Qt::red,     Qt::green, Qt::yellow,
                                     Qt::blue,  Qt::magenta, Qt::cyan};
    int value = 0;
    if (!decimalValue(parameter, value))
        return;
    if (value == 0) {
        emit bold(false);
        emit fgColor(Qt::black);
        emit bgColor(Qt::white);
    } else if (value == 1) {
        emit bold(true);
    } else if (value >= 30 && value <= 36) {
        emit fgColor(colours[value - 30]);
    } else if (value >= 40 && value <= 46) {
        emit bgColor(colours[value - 40]);
    } else if (value == 47) {
        emit bgColor(Qt::white);
    }
}
