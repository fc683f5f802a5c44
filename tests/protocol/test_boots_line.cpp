// The boot loader's line parser: lines without their ends, acknowledgements
// complete as soon as they are recognised, long lines cut, and the two line
// tests of the console.

#include "protocol/boots_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Collected
{
    std::vector<std::string> lines;
};

void collect(void *context, const char *line)
{
    static_cast<Collected *>(context)->lines.emplace_back(line);
}

class BootsLines : public ::testing::Test
{
protected:
    void SetUp() override { boots_reset(&parser, nullptr, &out); }

    // Feeds the text and returns the lines delivered meanwhile.
    std::vector<std::string> feed(const std::string &text)
    {
        out.lines.clear();
        EXPECT_EQ(boots_parse(&parser, reinterpret_cast<const uint8_t *>(text.data()), int32_t(text.size()),
                              &collect),
                  0);
        return out.lines;
    }

    BootsLineParser parser{};
    Collected out;
};

using Lines = std::vector<std::string>;

TEST_F(BootsLines, OkIsDeliveredOnItsKAndTheLineEndIsDropped)
{
    EXPECT_EQ(feed("O"), Lines{});
    EXPECT_EQ(feed("K"), Lines{"OK"});
    EXPECT_EQ(feed("\r"), Lines{});
    EXPECT_EQ(feed("\n"), Lines{});
    // "READY" likewise; the rest of such a line arrives as a line of its own.
    EXPECT_EQ(feed("READY"), Lines{"READY"});
    EXPECT_EQ(feed("OKAY\r\n"), (Lines{"OK", "AY"}));
}

TEST_F(BootsLines, LinesEndAtLineFeedsInAnyPieces)
{
    EXPECT_EQ(feed("\r\n\n"), Lines{});
    EXPECT_EQ(feed("Prod=0x1a2, Ver="), Lines{});
    EXPECT_EQ(feed("1.2.3\r\nPROGRESS 5"), Lines{"Prod=0x1a2, Ver=1.2.3"});
    EXPECT_EQ(feed("0\nMD5 CHECK\r\r\nFAILED\n"), (Lines{"PROGRESS 50", "MD5 CHECK", "FAILED"}));
}

TEST_F(BootsLines, LongLineKeepsItsFirst1023Characters)
{
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text.push_back(char('a' + i % 26));
    }
    const Lines lines = feed(text + "\n" + "next\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], text.substr(0, 1023));
    EXPECT_EQ(lines[1], "next");
}

TEST(BootsLineTests, OkByPrefixFailureByWholeLine)
{
    struct Case
    {
        const char *line;
        bool ok;
        bool failed;
    };
    const Case cases[] = {
        {"OK", true, false},       {"OK 230400", true, false}, {"ok", false, false},
        {"FAILED", false, true},   {"ERROR", false, true},     {"ERROR 5", false, false},
        {"FAILED!", false, false}, {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(boots_line_ok(c.line), c.ok);
        EXPECT_EQ(boots_line_failed(c.line), c.failed);
    }
    EXPECT_FALSE(boots_line_ok(nullptr));
    EXPECT_FALSE(boots_line_failed(nullptr));
}

} // namespace
