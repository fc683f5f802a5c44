#include "busdiag/ansi_stream.h"

#include <QIODevice>

#include <mutex>

namespace {

constexpr char Esc = 0x1B;
// Longer parameter texts are not kept: such a sequence is dropped whole.
constexpr qsizetype MaxParameterLength = 32;
constexpr qint64 ReadChunk = 1024;

enum ParserState { Text = 0, EscapeSeen = 1, Sequence = 2 };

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

// A sequence parameter is digits only; anything else is not a number.
bool decimalValue(const QString &text, int &value)
{
    if (text.isEmpty())
        return false;
    value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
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
        for (qint64 i = 0; i < count; ++i) {
            const char byte = chunk[i];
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
                if (byte == '[') {
                    d->parameter.clear();
                    d->state = Sequence;
                } else {
                    // Not a sequence: the byte is text, the escape is lost.
                    run.append(QChar(uchar(byte)));
                    d->state = Text;
                }
                break;
            case Sequence:
                if (byte == Esc) {
                    d->parameter.clear();
                    d->overlong = false;
                    d->state = EscapeSeen;
                } else if (isFinalByte(byte)) {
                    // The sequence ends here; only the kinds the console
                    // renders act, every other kind is dropped whole.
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
                    // A byte no sequence holds (a line end, text) breaks it
                    // off and stays text.
                    d->parameter.clear();
                    d->overlong = false;
                    d->state = Text;
                    if (byte != '\r')
                        run.append(QChar(uchar(byte)));
                }
                break;
            }
        }
        if (!run.isEmpty())
            emit textReady(run);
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
