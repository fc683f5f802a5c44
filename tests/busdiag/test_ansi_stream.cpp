/*
 * Feeds raw bytes through a DebugChannel into an AnsiStream and compares the signals that come out
 * with the expected ones, written as plain lines such as "fg:#ff0000". SignalLog turns each signal
 * into one line in the order it was emitted. The table tests compare those lines exactly, while
 * the random test compares them with neighbouring texts joined, since there only the split into
 * pieces differs. The stream needs its device and the log its connections before the first feed,
 * as the signals are not repeated.
 */
#include "busdiag/ansi_stream.h"

#include "debug_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Every signal of the stream as one line, in order.
class SignalLog
{
public:
    // The connections have no context object and capture this, so they are not undone when the log
    // goes. The stream must not emit after that, which is why the tests create the log after the
    // stream and feed nothing once it is gone.
    explicit SignalLog(AnsiStream &stream)
    {
        QObject::connect(&stream, &AnsiStream::textReady, [this](QString t) { add("text:" + t); });
        QObject::connect(&stream, &AnsiStream::bold, [this](bool b) { add(b ? "bold:1" : "bold:0"); });
        QObject::connect(&stream, &AnsiStream::fgColor, [this](QColor c) { add("fg:" + c.name()); });
        QObject::connect(&stream, &AnsiStream::bgColor, [this](QColor c) { add("bg:" + c.name()); });
        QObject::connect(&stream, &AnsiStream::backspace, [this] { add("backspace"); });
        QObject::connect(&stream, &AnsiStream::deleteLine, [this] { add("deleteLine"); });
    }

    // Adjacent texts joined: where a read ends must not matter.
    std::vector<std::string> joined() const
    {
        std::vector<std::string> out;
        // Joins a text only to a text directly before it: "text:a", "text:b", "bold:1", "text:c"
        // gives "text:ab", "bold:1", "text:c". mid(5) cuts off the "text:" prefix of the line
        // being joined.
        for (const QString &line : m_lines) {
            if (line.startsWith("text:") && !out.empty() && out.back().rfind("text:", 0) == 0)
                out.back() += line.mid(5).toStdString();
            else
                out.push_back(line.toStdString());
        }
        return out;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const QString &line : m_lines)
            out.push_back(line.toStdString());
        return out;
    }

private:
    void add(const QString &line) { m_lines.append(line); }
    QStringList m_lines;
};

struct ParseCase
{
    const char *name;
    // Each element is one feed, so a case can break an escape anywhere and show that the stream
    // keeps its state between reads.
    std::vector<QByteArray> reads;
    std::vector<std::string> signalLines;
};

class AnsiParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(AnsiParse, GivesTheSignalsInOrder)
{
    DebugChannel channel;
    AnsiStream stream;
    stream.setDevice(&channel);
    SignalLog log(stream);
    for (const QByteArray &read : GetParam().reads)
        channel.feed(read);
    EXPECT_EQ(log.lines(), GetParam().signalLines);
}

// Some literals are split after \x1b or \x07 because a hex escape takes every hex digit that
// follows: "\x1b7b" would be one escape, not ESC, '7', 'b'. A dropped escape still ends the text
// before it, so "a", escape, "b" is expected as two text lines. The carriage return of "\r\n" does
// not reach the text.
const ParseCase parseCases[] = {
    {"ColourAndBold",
     {"ab\x1b[1;31m"
      "cd\r\n"},
     {"text:ab", "bold:1", "fg:#ff0000", "text:cd\n"}},
    {"Reset", {"\x1b[0m"}, {"bold:0", "fg:#000000", "bg:#ffffff"}},
    {"IgnoredParameters", {"\x1b[m\x1b[37m\x1b[39m\x1b[49m"}, {}},
    {"Backgrounds", {"\x1b[44m\x1b[47m"}, {"bg:#0000ff", "bg:#ffffff"}},
    {"EraseLine", {"\x1b[K\x1b[2K\x1b[1K"}, {"backspace", "deleteLine"}},
    // Escapes other than control sequences are dropped whole: two-byte
    // ones, with intermediates, and command strings up to BEL or ESC \.
    {"TwoByteEscapesAreDropped",
     {"a\x1b"
      "7b\x1bxc\x1b=d"},
     {"text:a", "text:b", "text:c", "text:d"}},
    {"CharsetSelectionIsDropped", {"A\x1b(BC\x1b(", "0D"}, {"text:A", "text:C", "text:D"}},
    {"EscapeStartsOver", {"\x1b\x1b[31mX"}, {"fg:#ff0000", "text:X"}},
    {"LineEndBreaksAnEscapeOff", {"\x1b\nz\x1b(\ny"}, {"text:\nz", "text:\ny"}},
    {"OscEndsAtBel",
     {"a\x1b]0;window title\x07"
      "b"},
     {"text:a", "text:b"}},
    {"OscEndsAtStringTerminator",
     {"a\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\z"},
     {"text:a", "text:link", "text:z"}},
    {"OscSplitAcrossReads", {"a\x1b]2;ti", "tle\x1b", "\\b"}, {"text:a", "text:b"}},
    {"OscCutShortByAnotherEscape", {"\x1b]2;t\x1b[31mX"}, {"fg:#ff0000", "text:X"}},
    {"DeviceControlStringIsDropped", {"\x1bPq#0;2\x1b\\ok"}, {"text:ok"}},
    // Numbers do not wrap round into meaning: 4294967327 is not 31.
    {"HugeNumbersMeanNothing", {"\x1b[4294967327mX\x1b[4294967298K"}, {"text:X"}},
    {"EscapeRestartsSequence", {"\x1b[31\x1b[32m"}, {"fg:#00ff00"}},
    // Sequences the console does not render end at their final byte and
    // leave the text after them.
    {"CursorUpIsDropped", {"\x1b[Ahello world"}, {"text:hello world"}},
    {"ClearScreenIsDropped", {"A\x1b[2JBxx"}, {"text:A", "text:Bxx"}},
    {"PrivateModeIsDropped", {"C\x1b[?25lDEFxx"}, {"text:C", "text:DEFxx"}},
    {"CursorPositionIsDropped", {"G\x1b[999;999HHxx"}, {"text:G", "text:Hxx"}},
    {"PositionParametersAreNoColours", {"\x1b[1;31H"}, {}},
    {"LineEndBreaksASequenceOff", {"\x1b[12\nnext"}, {"text:\nnext"}},
    {"OverlongParametersAreDropped",
     {"\x1b[" + QByteArray(40, '3') + "1mX\x1b[" + QByteArray(40, '1') + ";31mY"},
     {"text:X", "text:Y"}},
    {"DroppedSequenceSplitAcrossReads", {"a\x1b[99", "9;9", "99HHxx\n"}, {"text:a", "text:Hxx\n"}},
    {"Latin1", {"\xe9"}, {"text:\u00e9"}},
    {"SplitAcrossReads", {"\x1b[3", "1mX"}, {"fg:#ff0000", "text:X"}},
};

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AnsiParse, ::testing::ValuesIn(parseCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AnsiStreamKeys, ArrowKeysWriteCursorSequences)
{
    DebugChannel channel;
    AnsiStream stream;
    stream.sendArrowKey(0); // no device yet: nothing, no crash
    stream.setDevice(&channel);
    stream.sendArrowKey(0);
    stream.sendArrowKey(1);
    // 0 is up and 1 is down; 2 is neither and writes nothing, so two writes are expected from
    // three calls.
    stream.sendArrowKey(2);
    EXPECT_EQ(channel.writes(), (QList<QByteArray>{"\x1b[A", "\x1b[B"}));
}

TEST(AnsiStreamPieces, RandomBytesParseTheSameWhateverThePieces)
{
    // The fixed seed gives the same bytes on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(4242);
    // Random bytes, with random pieces of control sequences mixed in so that
    // sequences of every kind start, complete, break off and split across
    // pieces.
    const char *const tokens[] = {"\x1b",
                                  "\x1b[",
                                  "[",
                                  ";",
                                  "m",
                                  "K",
                                  "1",
                                  "2",
                                  "3",
                                  "4",
                                  "\x1b[1m",
                                  "\x1b[0m",
                                  "\x1b[31;42m",
                                  "\x1b[K",
                                  "\x1b[2K",
                                  "\r\n",
                                  "\x1b]",
                                  "\x07",
                                  "\x1b\\",
                                  "\x1b(",
                                  "\x1b"
                                  "7"};
    // The upper bound is inclusive, hence the size less one.
    std::uniform_int_distribution<int> pickToken(0, int(std::size(tokens)) - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    QByteArray bytes;
    // Tokens are up to eight bytes long, so the last one may run past 64 KiB; the truncate after
    // the loop brings the input back to exactly that size.
    while (bytes.size() < 64 * 1024) {
        if (random() % 2)
            bytes += char(anyByte(random));
        else
            bytes += tokens[pickToken(random)];
    }
    bytes.truncate(64 * 1024);

    auto parse = [&bytes](auto nextPieceSize) {
        DebugChannel channel;
        AnsiStream stream;
        stream.setDevice(&channel);
        SignalLog log(stream);
        for (qsizetype at = 0; at < bytes.size();) {
            // The last piece is cut to what is left. Piece sizes must be at least 1, or the loop
            // would not advance.
            const qsizetype size = std::min<qsizetype>(nextPieceSize(), bytes.size() - at);
            channel.feed(bytes.mid(at, size));
            at += size;
        }
        return log.joined();
    };
    // The reference run is itself fed in 64 reads of 1024 bytes; the second run uses pieces of 1
    // to 128 bytes, so its cuts fall in other places, many of them inside sequences.
    const auto whole = parse([] { return 1024; });
    std::uniform_int_distribution<int> pieceSize(1, 128);
    const auto pieces = parse([&] { return pieceSize(random); });
    EXPECT_EQ(whole, pieces);
    // The input reached every kind of signal, many times.
    for (const char *kind : {"text:", "bold:", "fg:", "bg:", "backspace", "deleteLine"})
        EXPECT_GT(std::count_if(whole.begin(), whole.end(),
                                [kind](const std::string &line) { return line.rfind(kind, 0) == 0; }),
                  100)
            << kind;
}

} // namespace
