#include "busdiag/debug_console_widget.h"

#include <QApplication>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

// Device text into a shown console with a log file, in 128-byte pieces (the
// largest the client hands over) with a colour change per line. The pieces
// are parsed on the GUI thread here, so the time per piece is the GUI
// thread's share plus the parse that normally runs on the device's thread.

namespace {

QApplication &application()
{
    static int argc = 1;
    static char name[] = "bench_debug_console";
    static char *argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication app(argc, argv);
    return app;
}

// Holds one piece until the stream reads it.
class PieceDevice : public QIODevice
{
public:
    PieceDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    void feed(const QByteArray &piece)
    {
        m_piece = piece;
        emit readyRead();
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_piece.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, m_piece.size());
        std::copy_n(m_piece.constData(), count, data);
        m_piece.remove(0, count);
        return count;
    }
    qint64 writeData(const char *, qint64 maxSize) override { return maxSize; }

private:
    QByteArray m_piece;
};

// 128-byte pieces of lines of about 60 characters, each with its own colour.
QByteArray deviceText(qsizetype bytes)
{
    QByteArray text;
    for (int line = 0; text.size() < bytes; ++line) {
        text += "\x1b[3" + QByteArray::number(1 + line % 6) + "m";
        text += "node " + QByteArray::number(line % 16) + " level " + QByteArray::number(line * 7 % 100);
        text += "\x1b[0m amplifier temperature nominal, bus ok\r\n";
    }
    text.truncate(bytes);
    return text;
}

// A shown console fed from a piece device, with a log file.
struct LoggingConsole
{
    LoggingConsole()
    {
        console.resize(541, 425);
        console.show();
        console.setLogFile(std::make_shared<QFile>(dir.filePath("log.txt")));
        console.setDevice(&device);
    }

    // Made first: the console is a widget.
    QApplication &app = application();
    QTemporaryDir dir;
    QDebugConsoleWidget console{"Tonvale", "txt", nullptr};
    PieceDevice device;
};

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace

static void BM_ConsolePiece(benchmark::State &state)
{
    LoggingConsole logging;
    PieceDevice &device = logging.device;
    const QByteArray text = deviceText(1 << 20);
    qsizetype at = 0;
    for (auto _ : state) {
        device.feed(text.mid(at, 128));
        at = (at + 128) % (text.size() - 128);
    }
    // One second at the link's ceiling (11,500 bytes/s) is about 90 pieces.
    state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_ConsolePiece)->Unit(benchmark::kMicrosecond);

// A device that never ends its line: after a megabyte of it, a piece costs
// what a piece of ordinary lines does, since the line is cut where the view
// would lay it out again and again.
static void BM_ConsolePieceOfAnEndlessLine(benchmark::State &state)
{
    LoggingConsole logging;
    QDebugConsoleWidget &console = logging.console;
    PieceDevice &device = logging.device;
    const QByteArray piece(128, 'W');
    for (int i = 0; i < (1 << 20) / 128; ++i)
        device.feed(piece);
    for (auto _ : state)
        device.feed(piece);
    state.SetBytesProcessed(state.iterations() * 128);
    device.feed("\r\n");
    state.counters["line_shown"] =
        static_cast<double>(console.findChild<QTextEdit *>()->document()->firstBlock().length());
}
BENCHMARK(BM_ConsolePieceOfAnEndlessLine)->Unit(benchmark::kMicrosecond);

// Memory the view holds per MB of device text.
static void BM_ConsoleMemoryPerMB(benchmark::State &state)
{
    application();
    const QByteArray text = deviceText(1 << 20);
    for (auto _ : state) {
        QDebugConsoleWidget console("Tonvale", "txt", nullptr);
        console.show();
        PieceDevice device;
        console.setDevice(&device);
        const long before = residentBytes();
        for (qsizetype at = 0; at < text.size(); at += 128)
            device.feed(text.mid(at, 128));
        state.counters["MB_per_MB"] = double(residentBytes() - before) / double(1 << 20);
    }
}
BENCHMARK(BM_ConsoleMemoryPerMB)->Iterations(1)->Unit(benchmark::kMillisecond);
