// The one line rule, through its three doors: a whole text, UTF-8 bytes that
// are cut before they are converted, and a line that arrives in pieces. Qt's
// own conversion of the whole text is the reference.
#include "widgets/bounded_text.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace {

using BoundedText::lineLimit;

QString marker(qsizetype hidden)
{
    return QStringLiteral("\u2026 [%1 more characters not shown]").arg(hidden);
}

struct Utf8Case
{
    const char *name;
    std::string bytes;
    QString prefix;
};

std::string repeated(const std::string &unit, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

const Utf8Case utf8Cases[] = {
    {"Short", "short line", {}},
    {"ExactlyAtTheLimit", std::string(lineLimit, 'x'), {}},
    {"OneOver", std::string(lineLimit + 1, 'x'), {}},
    {"SeveralLinesSomeCut", std::string(20000, 'a') + "\nok\n" + std::string(15000, 'b') + "\n", {}},
    {"TwoByteCharacters", repeated("\xc3\xa9", 30000), {}},
    // A character beyond the basic plane is two code units: one that would
    // straddle the limit is left out whole.
    {"PairAcrossTheLimit", "x" + repeated("\xf0\x9f\x8e\xb5", 6000), {}},
    // What is left out is counted in slices, which never split a character.
    {"LongTailOfWideCharacters",
     "x" + repeated("\xc3\xa9", 100000) + repeated("\xf0\x9f\x8e\xb5", 50000),
     {}},
    {"MalformedBytes", repeated("\xff\x80\xe9t", 5000) + "\n\xc3", {}},
    {"PrefixStartsTheFirstLine", std::string(lineLimit, 'z') + "\n" + std::string(lineLimit, 'z'),
     QStringLiteral("Error 0 : ")},
};

class BoundedUtf8 : public ::testing::TestWithParam<Utf8Case>
{
};

TEST_P(BoundedUtf8, CutsAsTheConvertedTextIsCut)
{
    const Utf8Case &c = GetParam();
    const QString whole = c.prefix + QString::fromUtf8(c.bytes.data(), qsizetype(c.bytes.size()));
    const QString expected = BoundedText::cutLines(whole);
    EXPECT_EQ(BoundedText::cutLinesUtf8(c.bytes, c.prefix), expected);

    // Fed in uneven pieces, the line shows the same.
    BoundedText::StreamedLine line;
    QString streamed;
    for (qsizetype at = 0, step = 1; at < whole.size(); at += step, step = step * 7 % 4093 + 1) {
        step = std::min(step, whole.size() - at);
        if (whole[at + step - 1].isHighSurrogate())
            ++step;
        streamed += line.feed(QStringView(whole).mid(at, step));
    }
    streamed += line.finish();
    EXPECT_EQ(streamed, expected);

    for (const QString &shown : expected.split(u'\n'))
        EXPECT_LE(shown.size(), lineLimit + marker(0).size() + 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedUtf8, ::testing::ValuesIn(utf8Cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BoundedText, CutsEachLineAndSaysHowMuchIsLeftOut)
{
    const QString text = QString(lineLimit + 5, u'a') + u'\n' + QStringLiteral("b\n");
    EXPECT_EQ(BoundedText::cutLines(text), QString(lineLimit, u'a') + marker(5) + QStringLiteral("\nb\n"));
    EXPECT_EQ(BoundedText::cut(QString(12, u'c'), 10), QString(10, u'c') + marker(2));
}

// A device erasing what the view shows: characters left out go first, and a
// line that is started again is counted from where the view stands.
TEST(BoundedText, AStreamedLineFollowsTheErasing)
{
    BoundedText::StreamedLine line;
    EXPECT_EQ(line.feed(QString(lineLimit + 2, u'w')), QString(lineLimit, u'w'));
    EXPECT_TRUE(line.eraseHidden());
    EXPECT_TRUE(line.eraseHidden());
    EXPECT_FALSE(line.eraseHidden());
    line.restart(lineLimit - 1);
    EXPECT_EQ(line.feed(u"ab\n"), QStringLiteral("a") + marker(1) + u'\n');
    EXPECT_EQ(line.feed(u"next"), QStringLiteral("next"));
    EXPECT_EQ(line.finish(), QString());
}

} // namespace
