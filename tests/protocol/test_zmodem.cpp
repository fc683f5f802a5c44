// The ZMODEM engine on the wire, played against frames this test builds and
// reads with its own small code (CRC-16 bit by bit, CRC-32 from zlib): the
// header and escape forms, the sender's window and timer, the receiver's
// answers to good and bad input, and where received files land.

#include "zmodem_harness.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace {

using namespace zmtest;

constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t XON = 0x11;

// Subpacket ends.
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';

uint16_t crc16(const Bytes &bytes)
{
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}

uint32_t crc32Of(const Bytes &bytes)
{
    return uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes positionBytes(uint32_t p)
{
    return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)};
}

// The byte after ZDLE for a byte the sender must escape, or 0: ZDLE, 0x10,
// 0x11, 0x13 and their top-bit forms always; with escaped controls also
// 0x00-0x1F and 0x80-0x9F, and 0x7F and 0xFF as "l" and "m".
uint8_t escapeOf(uint8_t b, bool controls)
{
    const uint8_t low = b & 0x7F;
    if (b == ZDLE || low == 0x10 || low == 0x11 || low == 0x13 || (controls && (b & 0x60) == 0)) {
        return b ^ 0x40;
    }
    if (controls && b == 0x7F) {
        return 'l';
    }
    if (controls && b == 0xFF) {
        return 'm';
    }
    return 0;
}

void putEscaped(Bytes &out, uint8_t b, bool controls = false)
{
    if (const uint8_t e = escapeOf(b, controls)) {
        out.push_back(ZDLE);
        out.push_back(e);
    } else {
        out.push_back(b);
    }
}

Bytes hexHeader(uint8_t type, uint32_t position, bool upper = false)
{
    const Bytes fields = Bytes{type} + positionBytes(position);
    const uint16_t crc = crc16(fields);
    const Bytes all = fields + Bytes{uint8_t(crc >> 8), uint8_t(crc)};
    Bytes out = {'*', '*', ZDLE, 'B'};
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint8_t b : all) {
        out.push_back(uint8_t(digits[b >> 4]));
        out.push_back(uint8_t(digits[b & 15]));
    }
    out = out + Bytes{'\r', 0x8A};
    if (type != ZACK && type != ZFIN) {
        out.push_back(XON);
    }
    return out;
}

bool isCrc32(uint8_t encoding)
{
    return encoding == 'C';
}

Bytes checkBytes(const Bytes &covered, bool crc32)
{
    if (crc32) {
        return positionBytes(crc32Of(covered));
    }
    const uint16_t crc = crc16(covered);
    return {uint8_t(crc >> 8), uint8_t(crc)};
}

Bytes binaryHeader(uint8_t encoding, uint8_t type, uint32_t position)
{
    const Bytes fields = Bytes{type} + positionBytes(position);
    Bytes out = {'*', ZDLE, encoding};
    for (uint8_t b : fields + checkBytes(fields, isCrc32(encoding))) {
        putEscaped(out, b);
    }
    return out;
}

// A header in the given encoding ('B' hex, else binary).
Bytes header(uint8_t encoding, uint8_t type, uint32_t position)
{
    return encoding == 'B' ? hexHeader(type, position) : binaryHeader(encoding, type, position);
}

Bytes subpacket(const Bytes &data, uint8_t end, bool crc32 = false)
{
    Bytes out;
    for (uint8_t b : data) {
        putEscaped(out, b);
    }
    out.push_back(ZDLE);
    out.push_back(end);
    for (uint8_t b : checkBytes(data + Bytes{end}, crc32)) {
        putEscaped(out, b);
    }
    return out;
}

// One frame read back from what the engine sent.
struct Frame
{
    // 'B' hex header, 'A' binary header with CRC-16, 'C' with CRC-32, 'D'
    // data subpacket (checked as its header is)
    char encoding = 0;
    uint8_t type = 0;
    uint32_t position = 0;
    Bytes data;
    uint8_t end = 0;
    bool checkOk = false;
};

class Reader
{
public:
    explicit Reader(const Bytes &stream)
        : s(stream)
    {}

    std::vector<Frame> frames()
    {
        std::vector<Frame> out;
        while (i < s.size()) {
            if (s[i] != '*') {
                ++i;
                continue;
            }
            Frame f;
            if (match({'*', '*', ZDLE, 'B'})) {
                i += 4;
                f = hex();
            } else if (match({'*', ZDLE, 'A'}) || match({'*', ZDLE, 'C'})) {
                i += 3;
                f = binary(s[i - 1]);
            } else {
                ++i;
                continue;
            }
            out.push_back(f);
            if (f.type == ZFILE || f.type == ZDATA) {
                for (;;) {
                    const Frame d = data(isCrc32(uint8_t(f.encoding)));
                    out.push_back(d);
                    if (!d.checkOk || (d.end != ZCRCG && d.end != ZCRCQ)) {
                        break;
                    }
                }
            }
        }
        return out;
    }

private:
    const Bytes &s;
    size_t i = 0;

    bool match(const Bytes &prefix) const
    {
        return s.size() - i >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin() + long(i));
    }
    int nibble(uint8_t c) const { return c <= '9' ? c - '0' : c - 'a' + 10; }
    Frame hex()
    {
        Bytes b;
        for (int k = 0; k < 7 && i + 1 < s.size(); ++k, i += 2) {
            b.push_back(uint8_t(nibble(s[i]) << 4 | nibble(s[i + 1])));
        }
        for (uint8_t tail : {uint8_t('\r'), uint8_t(0x8A), XON}) {
            i += i < s.size() && s[i] == tail;
        }
        return finishHeader('B', b);
    }
    uint8_t unescaped()
    {
        uint8_t b = s[i++];
        if (b == ZDLE && i < s.size()) {
            b = s[i++];
            b = b == 'l' ? 0x7F : b == 'm' ? 0xFF : b ^ 0x40;
        }
        return b;
    }
    Frame binary(uint8_t encoding)
    {
        Bytes b;
        for (int k = 0; k < (isCrc32(encoding) ? 9 : 7) && i < s.size(); ++k) {
            b.push_back(unescaped());
        }
        return finishHeader(char(encoding), b);
    }
    Frame finishHeader(char encoding, const Bytes &b)
    {
        Frame f;
        f.encoding = encoding;
        const bool crc32 = isCrc32(uint8_t(encoding));
        if (b.size() == (crc32 ? 9u : 7u)) {
            f.type = b[0];
            f.position = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
            const Bytes fields(b.begin(), b.begin() + 5);
            f.checkOk = Bytes(b.begin() + 5, b.end()) == checkBytes(fields, crc32);
        }
        return f;
    }
    Frame data(bool crc32)
    {
        Frame f;
        f.encoding = 'D';
        while (i < s.size()) {
            if (s[i] == ZDLE && i + 1 < s.size() && s[i + 1] >= ZCRCE && s[i + 1] <= ZCRCW) {
                f.end = s[i + 1];
                i += 2;
                Bytes check;
                for (int k = 0; k < (crc32 ? 4 : 2) && i < s.size(); ++k) {
                    check.push_back(unescaped());
                }
                f.checkOk = check == checkBytes(f.data + Bytes{f.end}, crc32);
                return f;
            }
            f.data.push_back(unescaped());
        }
        return f;
    }
};

std::vector<Frame> framesOf(const Bytes &stream)
{
    return Reader(stream).frames();
}

// The positions of the ZDATA headers among the frames: one for each block.
std::vector<uint32_t> blockStarts(const std::vector<Frame> &frames)
{
    std::vector<uint32_t> starts;
    for (const Frame &f : frames) {
        if ((f.encoding == 'A' || f.encoding == 'C') && f.type == ZDATA) {
            starts.push_back(f.position);
        }
    }
    return starts;
}

int32_t countEvents(const Local &local, int32_t kind)
{
    return int32_t(std::count_if(local.events.begin(), local.events.end(),
                                 [&](const auto &e) { return e.first == kind; }));
}

// Hex headers as Python's binascii.crc_hqx gives their checks: our ZRINIT
// (data 00 28 00 23), ZFIN (no XON after it) and ZNAK.
const Bytes ourZrinit = text("**\x18"
                             "B01002800239137\r\x8a\x11");
const Bytes finAnswer = text("**\x18"
                             "B0800000000022d\r\x8a");
const Bytes nakAnswer = text("**\x18"
                             "B0600000000cd85\r\x8a\x11");

TEST(ZmodemFraming, Crc16IsTheXmodemOne)
{
    const Bytes check = text("123456789");
    EXPECT_EQ(zmodem_crc16(0, check.data(), int32_t(check.size())), 0x31C3);
    EXPECT_EQ(crc16(check), 0x31C3);
    // Every length around the eight-byte steps, split anywhere, against the
    // plain bit-by-bit check.
    const Bytes data = randomBytes(1100, 7);
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 1023, 1024, 1025, 1100}) {
        const Bytes part(data.begin(), data.begin() + long(length));
        for (size_t split : {size_t(0), length / 3, length}) {
            const uint16_t first = zmodem_crc16(0, part.data(), int32_t(split));
            EXPECT_EQ(zmodem_crc16(first, part.data() + split, int32_t(length - split)), crc16(part))
                << length << " split at " << split;
        }
    }
}

// ---- the sender ----

class ZmodemSender : public ::testing::Test
{
protected:
    void start(const Bytes &content, const char *remote = "sent.bin")
    {
        file = dir.file("payload");
        ASSERT_TRUE(writeFile(file, content));
        ASSERT_TRUE(zmodem_start_send(local.engine, file.c_str(), remote));
    }
    std::vector<Frame> take() { return framesOf(local.pump.take()); }
    void reply(const Bytes &bytes) { zmodem_input(local.engine, bytes.data(), int32_t(bytes.size())); }
    void tick(int32_t ms) { zmodem_tick(local.engine, ms); }
    // ZRINIT with ZF0 as given; then the ZFILE offer is taken.
    void greet(uint8_t zf0 = 0x23)
    {
        take();
        reply(hexHeader(ZRINIT, uint32_t(zf0) << 24 | 0x2800));
        take();
    }
    // Data subpackets of the frames, with their ZDATA positions.
    static std::vector<std::pair<uint32_t, Frame>> blocks(const std::vector<Frame> &frames)
    {
        std::vector<std::pair<uint32_t, Frame>> out;
        uint32_t position = 0;
        for (const Frame &f : frames) {
            if ((f.encoding == 'A' || f.encoding == 'C') && f.type == ZDATA) {
                position = f.position;
            } else if (f.encoding == 'D') {
                out.emplace_back(position, f);
                position += uint32_t(f.data.size());
            }
        }
        return out;
    }

    TempDir dir;
    Local local;
    std::string file;
};

TEST_F(ZmodemSender, OffersTheFileAndFinishes)
{
    const Bytes content = randomBytes(3000, 1);
    start(content);
    std::vector<Frame> f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].encoding, 'B');
    EXPECT_EQ(f[0].type, ZRQINIT);

    reply(hexHeader(ZRINIT, 0x23002800));
    f = take();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].encoding, 'C');
    EXPECT_EQ(f[0].type, ZFILE);
    EXPECT_EQ(f[0].position, 0u);
    struct stat status
    {
    };
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "3000 %o", unsigned(status.st_mtime));
    EXPECT_EQ(f[1].data, text("sent.bin") + Bytes{0} + text(numbers));
    EXPECT_EQ(f[1].end, ZCRCW);
    EXPECT_TRUE(f[1].checkOk);
    EXPECT_EQ(local.events, (std::vector<std::pair<int32_t, int32_t>>{
                                {ZMODEM_EVT_TX_SIZE, 3000}, {ZMODEM_EVT_TX_DATE, int32_t(status.st_mtime)}}));

    reply(hexHeader(ZRPOS, 0));
    const auto data = blocks(take());
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].first, 0u);
    EXPECT_EQ(data[2].first, 2048u);
    EXPECT_EQ(data[0].second.end, ZCRCE);
    EXPECT_EQ(data[2].second.end, ZCRCW);
    EXPECT_EQ(data[0].second.data + data[1].second.data + data[2].second.data, content);
    EXPECT_EQ(countEvents(local, ZMODEM_EVT_TX_STARTED), 1);
    EXPECT_EQ(local.events.back(), std::make_pair(int32_t{ZMODEM_EVT_TX_POS}, 3000));

    reply(hexHeader(ZACK, 3000));
    f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, ZEOF);
    EXPECT_EQ(f[0].position, 3000u);

    reply(hexHeader(ZRINIT, 0x23002800));
    // ZFIN goes without the XON that follows other hex headers.
    EXPECT_EQ(local.pump.take(), finAnswer);
    EXPECT_EQ(local.events.back().first, ZMODEM_EVT_TX_FINISHED);

    reply(hexHeader(ZFIN, 0));
    EXPECT_EQ(local.pump.take(), text("OO"));
    EXPECT_EQ(local.events.back().first, ZMODEM_EVT_TX_STOPPED);
    EXPECT_EQ(local.engine->state, ZMODEM_TX_DONE);
}

TEST_F(ZmodemSender, EmptyFileSendsOneEmptyBlock)
{
    start({});
    greet();
    reply(hexHeader(ZRPOS, 0));
    const auto data = blocks(take());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_TRUE(data[0].second.data.empty());
    EXPECT_EQ(data[0].second.end, ZCRCW);
    reply(hexHeader(ZACK, 0));
    const std::vector<Frame> f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, ZEOF);
    EXPECT_EQ(f[0].position, 0u);
}

// A receiver that kept blocks from ahead asks for a position further on:
// the blocks in flight behind it bring the same request back and are passed
// over. Had the last of those been the resend's own answer, the resend goes
// again once the gap has passed without an acknowledgement.
TEST_F(ZmodemSender, RequestsOfBlocksInFlightArePassedOver)
{
    const Bytes content = randomBytes(30 * 1024, 4);
    start(content);
    greet();
    reply(hexHeader(ZRPOS, 0));
    ASSERT_EQ(blocks(take()).size(), 10u);
    reply(hexHeader(ZACK, 10 * 1024));
    ASSERT_EQ(blocks(take()).size(), 10u);
    reply(hexHeader(ZRPOS, 16 * 1024));
    std::vector<Frame> resent = take();
    EXPECT_EQ(blockStarts(resent), std::vector<uint32_t>{16 * 1024});
    EXPECT_EQ(resent.back().end, ZCRCW);
    for (int inFlight = 0; inFlight < 3; ++inFlight) {
        reply(hexHeader(ZRPOS, 16 * 1024));
        EXPECT_TRUE(take().empty()) << "block in flight " << inFlight;
    }
    tick(ZMODEM_RESEND_GAP_MS - 1);
    EXPECT_TRUE(take().empty());
    tick(1);
    EXPECT_EQ(blockStarts(take()), std::vector<uint32_t>{16 * 1024});
    reply(hexHeader(ZACK, 17 * 1024));
    EXPECT_EQ(blockStarts(take()), std::vector<uint32_t>{17 * 1024});
}

// A resend whose answer was lost goes again from the timer; the request
// that follows answers that newest copy, not the older one still listed as
// in flight: the block goes again once the resend gap has passed, each
// time, rather than after a further timer per request.
TEST_F(ZmodemSender, ARequestAfterALostAnswerAnswersTheNewestCopy)
{
    const Bytes content = randomBytes(30 * 1024, 5);
    start(content);
    greet();
    reply(hexHeader(ZRPOS, 0));
    ASSERT_EQ(blocks(take()).size(), 10u);
    reply(hexHeader(ZRPOS, 5 * 1024));
    ASSERT_EQ(blockStarts(take()), std::vector<uint32_t>{5 * 1024});
    for (int inFlight = 0; inFlight < 4; ++inFlight) {
        reply(hexHeader(ZRPOS, 5 * 1024));
        ASSERT_TRUE(take().empty());
    }
    for (int lost = 0; lost < 3; ++lost) {
        SCOPED_TRACE("lost answer " + std::to_string(lost));
        // Nothing comes back: the copy goes again.
        tick(ZMODEM_TIMER_MS + 1);
        ASSERT_EQ(blockStarts(take()), std::vector<uint32_t>{5 * 1024});
        // That copy was damaged too.
        reply(hexHeader(ZRPOS, 5 * 1024));
        tick(ZMODEM_RESEND_GAP_MS);
        const std::vector<Frame> resent = take();
        ASSERT_EQ(blockStarts(resent), std::vector<uint32_t>{5 * 1024});
        EXPECT_EQ(blocks(resent).size(), 4u) << "the resend goes split";
    }
    reply(hexHeader(ZACK, 6 * 1024));
    EXPECT_EQ(blockStarts(take()), std::vector<uint32_t>{6 * 1024});
}

// A receiver that has the whole file but lost the ZEOF asks for the end:
// the ZEOF goes again, not an empty block. A request behind the last one
// was sent before it and is passed over.
TEST_F(ZmodemSender, RequestForTheEndGetsTheEnd)
{
    start(randomBytes(3 * 1024, 3));
    greet();
    reply(hexHeader(ZRPOS, 0));
    ASSERT_EQ(blocks(take()).size(), 3u);
    reply(hexHeader(ZRPOS, 3 * 1024));
    std::vector<Frame> f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, ZEOF);
    EXPECT_EQ(f[0].position, 3u * 1024);
    reply(hexHeader(ZRPOS, 1024));
    EXPECT_TRUE(take().empty());
    reply(hexHeader(ZRINIT, 0x23002800));
    f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, ZFIN);
}

// A receiver that answers every resend by asking for the same block again
// keeps the send going well past ten such answers (they are answers, not
// silence), and a request for a later block starts the count over; only a
// long run of refusals with nothing of the file getting through fails the
// send, with the reason logged. A request for a position no block sent ends
// at fails it at once.
TEST_F(ZmodemSender, RefusedResendsCountOnlyWhileNothingGetsThrough)
{
    start(randomBytes(3 * 1024 + 100, 6));
    greet();
    reply(hexHeader(ZRPOS, 0));
    ASSERT_EQ(blocks(take()).size(), 4u);
    // Refuses the block at a position: answers whatever came with one more
    // request, a round of the line's time apart. The resends it got.
    const auto refuse = [&](uint32_t position, int rounds) {
        int resends = 0;
        for (int round = 0; round < rounds && !local.ended(); ++round) {
            reply(hexHeader(ZRPOS, position));
            tick(ZMODEM_TIMER_MS / 2);
            for (const auto &block : blocks(take())) {
                resends += block.first == position;
            }
        }
        return resends;
    };
    EXPECT_GT(refuse(1024, 3 * ZMODEM_RETRY_MAX), 2 * ZMODEM_RETRY_MAX);
    EXPECT_FALSE(local.ended());
    const int resends = refuse(2048, 10 * ZMODEM_REFUSED_MAX);
    EXPECT_GT(resends, ZMODEM_RETRY_MAX);
    EXPECT_LE(resends, ZMODEM_REFUSED_MAX + 1);
    EXPECT_TRUE(local.has(ZMODEM_EVT_TX_ABORTED));
    EXPECT_FALSE(local.has(ZMODEM_EVT_TX_TIMEOUT));
    EXPECT_EQ(local.logged("keeps refusing"), 1u);

    for (const uint32_t unsent : {1023u, 1025u, 4 * 1024u}) {
        SCOPED_TRACE(unsent);
        local.clearEvents();
        local.log.clear();
        zmodem_reset(local.engine);
        local.pump.take();
        start(randomBytes(3 * 1024 + 100, 6));
        greet();
        reply(hexHeader(ZRPOS, 0));
        take();
        reply(hexHeader(ZRPOS, unsent));
        EXPECT_TRUE(local.has(ZMODEM_EVT_TX_ABORTED));
        EXPECT_EQ(local.logged("no subpacket sent ends there"), 1u);
    }
}

// Ten blocks per acknowledgement at first; after a ZRPOS the data is sent
// again from there at once, one block asking for an acknowledgement, and
// while the window holds one block each block goes as four subpackets of
// 256 bytes in its one frame (ZCRCG between them). Once three of those
// exchanges have come back in a row the window doubles with each further
// one, and blocks go whole again. The requests that the blocks already in
// flight bring back for the same position are passed over; one more than
// those, before the resend could have been answered, is followed once the
// gap has passed.
TEST_F(ZmodemSender, WindowNarrowsOnZrposAndGrowsBack)
{
    const Bytes content = randomBytes(100 * 1024 + 100, 2);
    start(content);
    greet();
    reply(hexHeader(ZRPOS, 0));
    auto window = blocks(take());
    ASSERT_EQ(window.size(), 10u);
    for (size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(window[k].first, k * 1024);
        EXPECT_EQ(window[k].second.end, k == 9 ? ZCRCW : ZCRCE);
        EXPECT_TRUE(window[k].second.checkOk);
    }

    const auto expectSplitAt = [&](const std::vector<Frame> &frames, uint32_t start) {
        EXPECT_EQ(blockStarts(frames), std::vector<uint32_t>{start});
        const auto pieces = blocks(frames);
        ASSERT_EQ(pieces.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            const uint32_t at = start + uint32_t(k) * 256;
            EXPECT_EQ(pieces[k].first, at);
            EXPECT_EQ(pieces[k].second.end, k == 3 ? ZCRCW : ZCRCG);
            EXPECT_TRUE(pieces[k].second.checkOk);
            EXPECT_EQ(pieces[k].second.data, Bytes(content.begin() + at, content.begin() + at + 256));
        }
    };
    reply(hexHeader(ZRPOS, 5 * 1024));
    expectSplitAt(take(), 5 * 1024);
    for (int stale = 0; stale < 4; ++stale) {
        reply(hexHeader(ZRPOS, 5 * 1024));
        EXPECT_TRUE(take().empty()) << "a request from a block in flight was followed";
    }
    reply(hexHeader(ZRPOS, 5 * 1024));
    EXPECT_TRUE(take().empty()) << "followed before the resend could have been answered";
    tick(ZMODEM_RESEND_GAP_MS);
    expectSplitAt(take(), 5 * 1024);

    Bytes received(content.begin(), content.begin() + 6 * 1024);
    reply(hexHeader(ZACK, uint32_t(received.size())));
    std::vector<size_t> sizes;
    std::vector<size_t> subpackets;
    for (int exchange = 0; exchange < 40; ++exchange) {
        const std::vector<Frame> frames = take();
        window = blocks(frames);
        if (window.empty()) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].type, ZEOF);
            break;
        }
        sizes.push_back(blockStarts(frames).size());
        subpackets.push_back(window.size() / sizes.back());
        // Within a frame more follows (ZCRCG); a frame ends with ZCRCE, the
        // window with ZCRCW.
        for (size_t k = 0; k + 1 < frames.size(); ++k) {
            if (frames[k].encoding == 'D') {
                EXPECT_EQ(frames[k].end, frames[k + 1].encoding == 'D' ? ZCRCG : ZCRCE);
            }
        }
        EXPECT_EQ(frames.back().end, ZCRCW);
        for (const auto &piece : window) {
            ASSERT_EQ(piece.first, received.size());
            received = received + piece.second.data;
        }
        reply(hexHeader(ZACK, uint32_t(received.size())));
    }
    EXPECT_EQ(received, content);
    const std::vector<size_t> expected = {1, 1, 2, 4, 8, 10, 10};
    ASSERT_GE(sizes.size(), expected.size());
    EXPECT_EQ(std::vector<size_t>(sizes.begin(), sizes.begin() + long(expected.size())), expected);
    const std::vector<size_t> split = {4, 4, 1, 1};
    EXPECT_EQ(std::vector<size_t>(subpackets.begin(), subpackets.begin() + long(split.size())), split);
}

// A receiver that kept the first two subpackets of a split block asks for
// the rest: the end of a subpacket sent is followed, the next block (1,024
// bytes, split) starting there, and its acknowledgement too. A position
// inside a subpacket, or on the 256-byte grid where no subpacket sent
// ended, fails the send as any position never sent does.
TEST_F(ZmodemSender, FollowsTheEndOfASubpacketOfASplitBlock)
{
    const Bytes content = randomBytes(16 * 1024, 8);
    for (const uint32_t unsent : {0u, 5 * 1024 + 300u, 256u}) {
        SCOPED_TRACE(unsent);
        local.clearEvents();
        local.log.clear();
        zmodem_reset(local.engine);
        local.pump.take();
        start(content);
        greet();
        reply(hexHeader(ZRPOS, 0));
        ASSERT_EQ(blocks(take()).size(), 10u);
        reply(hexHeader(ZRPOS, 5 * 1024));
        ASSERT_EQ(blocks(take()).size(), 4u);
        if (unsent != 0) {
            reply(hexHeader(ZRPOS, unsent));
            EXPECT_TRUE(local.has(ZMODEM_EVT_TX_ABORTED));
            EXPECT_EQ(local.logged("no subpacket sent ends there"), 1u);
            continue;
        }
        reply(hexHeader(ZRPOS, 5 * 1024 + 512));
        const std::vector<Frame> rest = take();
        EXPECT_EQ(blockStarts(rest), std::vector<uint32_t>{5 * 1024 + 512});
        const auto pieces = blocks(rest);
        ASSERT_EQ(pieces.size(), 4u);
        Bytes sent;
        for (const auto &piece : pieces) {
            sent = sent + piece.second.data;
        }
        EXPECT_EQ(sent, Bytes(content.begin() + 5 * 1024 + 512, content.begin() + 6 * 1024 + 512));
        reply(hexHeader(ZACK, 6 * 1024 + 512));
        EXPECT_EQ(blockStarts(take()), std::vector<uint32_t>{6 * 1024 + 512});
        EXPECT_FALSE(local.ended());
    }
}

// The check and the escaping follow the receiver's ZRINIT: CRC-32 in
// binary headers ("C") and subpackets where it offers CANFC32, else CRC-16
// ("A") with the offer in a hex header, exactly as before; controls escaped
// where it asks for that. The block starts at 0x11 so that its position
// needs an escape too.
TEST_F(ZmodemSender, ChecksAndEscapesAsTheReceiverAsks)
{
    Bytes content;
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b) {
            content.push_back(uint8_t(b));
        }
    }
    const struct
    {
        const char *name;
        uint8_t zf0;
        bool controls;
        bool crc32;
    } cases[] = {
        {"CRC-16, plain", 0x03, false, false},
        {"CRC-16, controls escaped", 0x43, true, false},
        {"CRC-32, plain", 0x23, false, true},
        {"CRC-32, controls escaped", 0x63, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        local.pump.take();
        zmodem_reset(local.engine);
        start(content);
        take();
        reply(hexHeader(ZRINIT, uint32_t(c.zf0) << 24 | 0x2800));
        const std::vector<Frame> offer = take();
        ASSERT_EQ(offer.size(), 2u);
        EXPECT_EQ(offer[0].encoding, c.crc32 ? 'C' : 'B');
        EXPECT_EQ(offer[0].type, ZFILE);
        EXPECT_TRUE(offer[0].checkOk);
        EXPECT_TRUE(offer[1].checkOk);
        ASSERT_GT(offer[1].data.size(), 9u);
        EXPECT_EQ(Bytes(offer[1].data.begin(), offer[1].data.begin() + 9), text("sent.bin") + Bytes{0});

        reply(hexHeader(ZRPOS, 0x11));
        const Bytes sent = local.pump.take();
        const Bytes fields = Bytes{ZDATA} + positionBytes(0x11);
        Bytes expected = {'*', ZDLE, uint8_t(c.crc32 ? 'C' : 'A')};
        for (uint8_t b : fields + checkBytes(fields, c.crc32)) {
            putEscaped(expected, b, c.controls);
        }
        const Bytes data(content.begin() + 0x11, content.end());
        for (uint8_t b : data) {
            putEscaped(expected, b, c.controls);
        }
        expected = expected + Bytes{ZDLE, ZCRCW};
        for (uint8_t b : checkBytes(data + Bytes{ZCRCW}, c.crc32)) {
            putEscaped(expected, b, c.controls);
        }
        expected.push_back(XON);
        EXPECT_EQ(sent, expected);
    }
}

// A receiver that skips the file (ZSKIP for the offer), aborts (ZABORT) or
// cannot write it (ZFERR) is told ZFIN, but the send has failed: TX_ABORTED,
// never TX_FINISHED, and nothing the line brings afterwards is acted on.
TEST_F(ZmodemSender, SkippedOrAbortedFileFailsTheSend)
{
    const struct
    {
        const char *name;
        uint8_t type;
        bool inData;
    } cases[] = {
        {"ZSKIP for the offer", ZSKIP, false},
        {"ZABORT for the offer", ZABORT, false},
        {"ZABORT during the data", ZABORT, true},
        {"ZFERR during the data", ZFERR, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zmodem_reset(local.engine);
        local.clearEvents();
        start(randomBytes(5000, 9));
        greet();
        if (c.inData) {
            reply(hexHeader(ZRPOS, 0));
            ASSERT_FALSE(blocks(take()).empty());
        }
        reply(hexHeader(c.type, 0));
        EXPECT_EQ(local.pump.take(), finAnswer);
        EXPECT_EQ(countEvents(local, ZMODEM_EVT_TX_ABORTED), 1);
        EXPECT_FALSE(local.has(ZMODEM_EVT_TX_FINISHED));
        for (const Bytes &later : {hexHeader(ZFIN, 0), hexHeader(ZRPOS, 0), hexHeader(ZRINIT, 0x23002800),
                                   hexHeader(ZABORT, 0), Bytes(5, 0x18)}) {
            reply(later);
        }
        tick(30000);
        EXPECT_TRUE(local.pump.take().empty());
        EXPECT_EQ(countEvents(local, ZMODEM_EVT_TX_ABORTED), 1);
        EXPECT_EQ(local.events.back().first, ZMODEM_EVT_TX_ABORTED);
    }
}

TEST_F(ZmodemSender, GivesUpAfterTenUnansweredSends)
{
    start(randomBytes(10, 3));
    int zrqinits = 0;
    for (int ms = 0; ms < 60000 && !local.has(ZMODEM_EVT_TX_TIMEOUT); ms += 100) {
        tick(100);
    }
    for (const Frame &f : take()) {
        zrqinits += f.type == ZRQINIT;
    }
    EXPECT_EQ(zrqinits, 10);
    EXPECT_EQ(countEvents(local, ZMODEM_EVT_TX_TIMEOUT), 1);
    tick(5000);
    EXPECT_TRUE(take().empty());
}

// ---- the receiver ----

class ZmodemReceiver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.valid());
        folder = dir.path().string();
        ASSERT_TRUE(zmodem_start_receive(local.engine, folder.c_str(), "", false));
        EXPECT_EQ(local.pump.take(), ourZrinit);
    }
    void send(const Bytes &bytes) { zmodem_input(local.engine, bytes.data(), int32_t(bytes.size())); }
    // The file stored under the name in the folder is the content.
    void expectStored(const std::string &name, const Bytes &content) const
    {
        Bytes stored;
        EXPECT_TRUE(readFile(dir.file(name), &stored));
        EXPECT_EQ(stored, content);
    }
    // A fresh receive into the folder, its ZRINIT taken and the events cleared.
    void restart()
    {
        zmodem_reset(local.engine);
        ASSERT_TRUE(zmodem_start_receive(local.engine, folder.c_str(), "", false));
        local.pump.take();
        local.clearEvents();
    }
    Bytes answer(const Bytes &bytes)
    {
        send(bytes);
        return local.pump.take();
    }
    Bytes offer(const std::string &name, uint32_t size, uint8_t encoding = 'B')
    {
        return answer(
            header(encoding, ZFILE, 0) +
            subpacket(text(name) + Bytes{0} + text(std::to_string(size) + " 0"), ZCRCW, isCrc32(encoding)));
    }
    std::vector<std::string> filesInFolder() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            names.push_back(std::filesystem::relative(entry.path(), dir.path()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::string folder;
    Local local;
};

// Sprinkles XON and XOFF, with and without the top bit, all through a stream.
Bytes withFlowControl(const Bytes &stream)
{
    static const uint8_t flow[] = {0x11, 0x13, 0x91, 0x93};
    Bytes out;
    for (size_t k = 0; k < stream.size(); ++k) {
        out.push_back(stream[k]);
        if (k % 7 == 3) {
            out.push_back(flow[k % 4]);
        }
    }
    return out;
}

TEST_F(ZmodemReceiver, TakesAFileInEveryHeaderEncoding)
{
    for (uint8_t encoding : {'A', 'B', 'C', 'D'}) {
        SCOPED_TRACE(std::string(1, char(encoding)));
        if (encoding != 'A') {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
        const Bytes content = randomBytes(1500, encoding);
        const bool crc32 = isCrc32(encoding);
        const Bytes name = text("f.bin") + Bytes{0} + text("1500 0");
        EXPECT_EQ(answer(withFlowControl(header(encoding, ZFILE, 0) + subpacket(name, ZCRCW, crc32))),
                  hexHeader(ZRPOS, 0));
        const Bytes first(content.begin(), content.begin() + 600);
        const Bytes second(content.begin() + 600, content.end());
        const Bytes frame =
            header(encoding, ZDATA, 0) + subpacket(first, ZCRCG, crc32) + subpacket(second, ZCRCW, crc32);
        EXPECT_EQ(answer(withFlowControl(frame)), hexHeader(ZACK, 1500));
        EXPECT_EQ(answer(header(encoding, ZEOF, 1500)), ourZrinit);
        EXPECT_EQ(answer(header(encoding, ZFIN, 0)), finAnswer);
        expectStored("f.bin", content);
        const std::vector<std::pair<int32_t, int32_t>> expected = {
            {ZMODEM_EVT_RX_STARTED, 0}, {ZMODEM_EVT_RX_SIZE, 1500},     {ZMODEM_EVT_RX_POS, 600},
            {ZMODEM_EVT_RX_POS, 1500},  {ZMODEM_EVT_RX_FINISHED, 1500}, {ZMODEM_EVT_RX_STOPPED, 0},
        };
        EXPECT_EQ(local.events, expected);
    }
}

// Bad input while the data runs is answered with the request for the data
// from the offset; bytes that only begin like a header are passed over;
// before the file a whole header with a bad check gets ZNAK.
TEST_F(ZmodemReceiver, AnswersBadInputAndDropsIt)
{
    const Bytes good = randomBytes(100, 4);
    Bytes badCheck = binaryHeader('A', ZDATA, 0);
    badCheck[badCheck.size() - 1] ^= 0x01;
    Bytes badData = subpacket(good, ZCRCW);
    badData[10] = uint8_t(badData[10] == 'x' ? 'y' : 'x');
    const struct
    {
        const char *name;
        bool beforeFile;
        Bytes input;
        Bytes answer;
    } cases[] = {
        {"upper-case hex header", false, hexHeader(ZDATA, 0, true), {}},
        {"unknown encoding", false, Bytes{'*', '*', ZDLE, 'E'}, {}},
        {"bad header check", false, badCheck + subpacket(good, ZCRCW), hexHeader(ZRPOS, 0)},
        {"wrong position", false, binaryHeader('A', ZDATA, 7) + subpacket(good, ZCRCW), hexHeader(ZRPOS, 0)},
        {"bad data check", false, binaryHeader('A', ZDATA, 0) + badData, hexHeader(ZRPOS, 0)},
        {"bad escape in data", false, binaryHeader('A', ZDATA, 0) + Bytes{1, 2, ZDLE, 0x20},
         hexHeader(ZRPOS, 0)},
        {"overlong subpacket", false, binaryHeader('A', ZDATA, 0) + subpacket(randomBytes(1025, 5), ZCRCW),
         hexHeader(ZRPOS, 0)},
        {"bad header check before the file", true, badCheck, nakAnswer},
        {"upper-case hex header before the file", true, hexHeader(ZFILE, 0, true), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        if (c.beforeFile) {
            EXPECT_EQ(answer(c.input), c.answer);
            continue;
        }
        ASSERT_EQ(offer("bad.bin", 100), hexHeader(ZRPOS, 0));
        EXPECT_EQ(answer(c.input), c.answer);
        EXPECT_EQ(local.engine->offset, 0u);
        EXPECT_EQ(countEvents(local, ZMODEM_EVT_RX_POS), 0);
        // The right data still arrives afterwards.
        EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(good, ZCRCW)), hexHeader(ZACK, 100));
        EXPECT_EQ(answer(hexHeader(ZEOF, 100)), ourZrinit);
        expectStored("bad.bin", good);
    }
}

// After a damaged subpacket the rest of what the sender already sent is
// passed over in silence, however much of it looks like headers: one
// request goes out, no ZNAK. A ZNAK from the sender brings the request again.
TEST_F(ZmodemReceiver, ResynchronisesSilentlyAfterADamagedSubpacket)
{
    const Bytes content = randomBytes(3000, 21);
    const Bytes first(content.begin(), content.begin() + 1000);
    const Bytes second(content.begin() + 1000, content.begin() + 2000);
    const Bytes third(content.begin() + 2000, content.end());
    ASSERT_EQ(offer("r.bin", 3000), hexHeader(ZRPOS, 0));
    EXPECT_EQ(answer(binaryHeader('C', ZDATA, 0) + subpacket(first, ZCRCG, true)), Bytes{});
    Bytes damaged = subpacket(second, ZCRCG, true);
    damaged[500] ^= 0x04;
    Bytes hexLike = hexHeader(ZACK, 77);
    hexLike[hexLike.size() - 5] = hexLike[hexLike.size() - 5] == '0' ? '1' : '0';
    const Bytes stale = damaged +
                        text("*\x18"
                             "Cabcdefghi") +
                        text("**\x18"
                             "Bzz") +
                        text("*\x18"
                             "A1234567") +
                        hexLike + binaryHeader('C', ZDATA, 2000) + subpacket(third, ZCRCE, true) +
                        hexHeader(ZEOF, 3000);
    const Bytes said = answer(stale);
    EXPECT_EQ(said, hexHeader(ZRPOS, 1000));
    EXPECT_EQ(local.engine->offset, 1000u);

    EXPECT_EQ(answer(hexHeader(ZNAK, 0)), hexHeader(ZRPOS, 1000));
    EXPECT_EQ(answer(binaryHeader('C', ZDATA, 1000) + subpacket(second, ZCRCG, true) +
                     subpacket(third, ZCRCW, true)),
              hexHeader(ZACK, 3000));
    EXPECT_EQ(answer(hexHeader(ZEOF, 3000)), ourZrinit);
    expectStored("r.bin", content);
}

// With nothing that moves the receive on, its last request is repeated,
// ZMODEM_RX_RETRY_MAX times; then the abort sequence ends it, and the file
// being received is gone. During the data the request goes every
// ZMODEM_RX_TIMER_MS; before the file the first repeat of ZRINIT comes as
// soon, each further one only after ZMODEM_RX_OFFER_WAIT_MS of quiet, the
// time a sender told ZRINIT needs before it offers the file again.
TEST_F(ZmodemReceiver, SilenceRepeatsTheRequestThenAborts)
{
    const Bytes abort(zmodem_abort_sequence, zmodem_abort_sequence + ZMODEM_ABORT_LENGTH);
    for (bool inData : {false, true}) {
        SCOPED_TRACE(inData ? "during the data" : "before the file");
        ASSERT_NO_FATAL_FAILURE(restart());
        Bytes request = ourZrinit;
        const int32_t gap = inData ? ZMODEM_RX_TIMER_MS : ZMODEM_RX_OFFER_WAIT_MS;
        std::vector<int32_t> expiries;
        for (int k = 0; k <= ZMODEM_RX_RETRY_MAX; ++k) {
            expiries.push_back(ZMODEM_RX_TIMER_MS + k * gap);
        }
        if (inData) {
            ASSERT_EQ(offer("s.bin", 5000), hexHeader(ZRPOS, 0));
            EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(randomBytes(700, 1), ZCRCG)), Bytes{});
            request = hexHeader(ZRPOS, 700);
        }
        // In 10 ms steps up to the abort: the request at every expiry (during
        // the data, a request still unanswered also goes again in between,
        // ever less often), nothing else, and the abort at the bound.
        int requests = 0;
        for (int32_t now = 10; now <= expiries.back(); now += 10) {
            zmodem_tick(local.engine, 10);
            Bytes said = local.pump.take();
            if (now == expiries.back()) {
                ASSERT_EQ(said, abort);
                break;
            }
            ASSERT_EQ(said.size() % request.size(), 0u) << "at " << now;
            for (size_t at = 0; at < said.size(); at += request.size()) {
                ASSERT_EQ(Bytes(said.begin() + long(at), said.begin() + long(at + request.size())), request);
                ++requests;
            }
            if (std::find(expiries.begin(), expiries.end(), now) != expiries.end()) {
                EXPECT_FALSE(said.empty()) << "no request at " << now;
            } else if (!inData || now < ZMODEM_RX_TIMER_MS) {
                EXPECT_TRUE(said.empty()) << "request at " << now;
            }
        }
        EXPECT_GE(requests, ZMODEM_RX_RETRY_MAX);
        EXPECT_LE(requests, inData ? 6 * ZMODEM_RX_RETRY_MAX : ZMODEM_RX_RETRY_MAX);
        EXPECT_EQ(countEvents(local, ZMODEM_EVT_RX_ABORTED), 1);
        EXPECT_TRUE(filesInFolder().empty());
        // The rest of the frame that was being read goes nowhere.
        EXPECT_TRUE(answer(subpacket(randomBytes(300, 2), ZCRCW)).empty());
        EXPECT_TRUE(filesInFolder().empty());
        zmodem_tick(local.engine, 10 * ZMODEM_RX_TIMER_MS);
        EXPECT_TRUE(local.pump.take().empty()) << "the timer still runs after the abort";
    }
}

// A file that does not arrive whole never replaces the file of its name,
// and leaves nothing behind; a whole one takes its place. Without an
// announced length the sender's ZEOF sets the end.
TEST_F(ZmodemReceiver, FilesAreKeptWholeOrNotAtAll)
{
    const Bytes before = text("the configuration as it was");
    const Bytes content = randomBytes(2048, 8);
    const Bytes half(content.begin(), content.begin() + 1024);
    const Bytes abort(zmodem_abort_sequence, zmodem_abort_sequence + ZMODEM_ABORT_LENGTH);
    const struct
    {
        const char *name;
        std::function<void()> end;
        bool kept;
    } cases[] = {
        {"five CAN bytes", [&] { send(Bytes(5, 0x18)); }, false},
        {"ZFIN before ZEOF", [&] { EXPECT_EQ(answer(hexHeader(ZFIN, 0)), finAnswer); }, false},
        {"ZEOF short of the announced length", [&] { EXPECT_EQ(answer(hexHeader(ZEOF, 1024)), abort); },
         false},
        {"stopped by the owner", [&] { zmodem_stop_receive(local.engine); }, false},
        {"reset by the owner", [&] { zmodem_reset(local.engine); }, false},
        {"silence",
         [&] {
             for (int expiry = 0; expiry <= ZMODEM_RX_RETRY_MAX; ++expiry) {
                 zmodem_tick(local.engine, ZMODEM_RX_TIMER_MS);
             }
         },
         false},
        {"complete",
         [&] {
             const Bytes rest(content.begin() + 1024, content.end());
             EXPECT_EQ(answer(binaryHeader('A', ZDATA, 1024) + subpacket(rest, ZCRCW)),
                       hexHeader(ZACK, 2048));
             EXPECT_EQ(answer(hexHeader(ZEOF, 2048)), ourZrinit);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dir.file("cfg.bin"), before));
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_EQ(offer("cfg.bin", 2048), hexHeader(ZRPOS, 0));
        EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(half, ZCRCW)), hexHeader(ZACK, 1024));
        // Meanwhile the data lies beside the old file, as long as written.
        const std::vector<std::string> during = filesInFolder();
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0], "cfg.bin");
        EXPECT_EQ(during[1].rfind("cfg.bin.", 0), 0u);
        EXPECT_EQ(std::filesystem::file_size(dir.path() / during[1]), local.engine->offset);
        c.end();
        local.pump.take();
        EXPECT_EQ(filesInFolder(), std::vector<std::string>{"cfg.bin"});
        expectStored("cfg.bin", c.kept ? content : before);
    }

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(answer(hexHeader(ZFILE, 0) + subpacket(text("nolength.bin") + Bytes{0}, ZCRCW)),
              hexHeader(ZRPOS, 0));
    EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(half, ZCRCW)), hexHeader(ZACK, 1024));
    EXPECT_EQ(answer(hexHeader(ZEOF, 1024)), ourZrinit);
    expectStored("nolength.bin", half);
}

// A file received into a folder only its owner can enter (the device's
// configuration, with its PIN) is readable by its owner only, while it is
// written and once it is whole; elsewhere the umask decides as ever.
TEST_F(ZmodemReceiver, AFileReceivedIntoAPrivateFolderIsPrivate)
{
    const mode_t umaskNow = ::umask(022);
    ::umask(umaskNow);
    const Bytes content = randomBytes(1024, 9);
    for (const mode_t folderMode : {mode_t(0700), mode_t(0755)}) {
        SCOPED_TRACE(folderMode);
        ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0);
        ASSERT_NO_FATAL_FAILURE(restart());
        const std::string name = "private" + std::to_string(folderMode) + ".bin";
        ASSERT_EQ(offer(name, 1024), hexHeader(ZRPOS, 0));
        const mode_t expected = folderMode == 0700 ? 0600 : 0666 & ~umaskNow;
        int parts = 0;
        for (const std::string &part : filesInFolder()) {
            struct stat status
            {
            };
            if (part.rfind(name, 0) != 0 || ::stat(dir.file(part).c_str(), &status) != 0)
                continue;
            ++parts;
            EXPECT_EQ(status.st_mode & 07777, expected) << part;
        }
        EXPECT_EQ(parts, 1);
        EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(content, ZCRCW)), hexHeader(ZACK, 1024));
        EXPECT_EQ(answer(hexHeader(ZEOF, 1024)), ourZrinit);
        expectStored(name, content);
        struct stat status
        {
        };
        ASSERT_EQ(::stat(dir.file(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, expected);
    }
    ::chmod(folder.c_str(), 0700);
}

// A sender that started late, or did not hear our ZRINIT, asks again with
// ZRQINIT: it gets ZRINIT at once, before the file only.
TEST_F(ZmodemReceiver, ZrqinitIsAnsweredAndZsinitAcknowledged)
{
    EXPECT_EQ(answer(hexHeader(ZRQINIT, 0)), ourZrinit);
    EXPECT_EQ(answer(binaryHeader('C', ZSINIT, 0) + subpacket(text("attn"), ZCRCW, true)),
              hexHeader(ZACK, 0));
    EXPECT_EQ(answer(hexHeader(ZRQINIT, 0)), ourZrinit);
    EXPECT_EQ(offer("after.bin", 0), hexHeader(ZRPOS, 0));
    EXPECT_TRUE(answer(hexHeader(ZRQINIT, 0)).empty());
    EXPECT_EQ(answer(hexHeader(ZEOF, 0)), ourZrinit);
    EXPECT_EQ(answer(hexHeader(ZRQINIT, 0)), ourZrinit);
}

TEST_F(ZmodemReceiver, FiveCanBytesCancelOnce)
{
    send(Bytes(4, 0x18) + Bytes{'x'} + Bytes(4, 0x18));
    EXPECT_FALSE(local.has(ZMODEM_EVT_RX_CANCELED));
    send(Bytes{0x18} + Bytes(5, 0x18));
    EXPECT_EQ(countEvents(local, ZMODEM_EVT_RX_CANCELED), 1);
}

// After a cancel nothing the line brings is acted on: a request for the
// data gets none.
TEST_F(ZmodemSender, FiveCanBytesCancel)
{
    start(randomBytes(10, 6));
    greet();
    reply(Bytes(5, 0x18));
    EXPECT_EQ(countEvents(local, ZMODEM_EVT_TX_CANCELED), 1);
    take();
    reply(hexHeader(ZRPOS, 0));
    EXPECT_TRUE(take().empty()) << "data sent after a cancel";
    tick(10000);
    EXPECT_TRUE(take().empty()) << "the timer still runs after a cancel";
    EXPECT_EQ(local.events.size(), 3u) << "events after a cancel";
}

// After a cancel nothing the line brings is acted on: the file being
// received is gone, and the ZEOF or data that still come for it find
// nothing to write or put in place.
TEST_F(ZmodemReceiver, NothingIsReadAfterACancel)
{
    for (uint32_t size : {0u, 700u}) {
        SCOPED_TRACE(size);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_EQ(offer("c.bin", size), hexHeader(ZRPOS, 0));
        const Bytes content = randomBytes(size, 3);
        if (size > 0) {
            EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(content, ZCRCW)), hexHeader(ZACK, size));
        }
        send(Bytes(5, 0x18));
        EXPECT_EQ(local.events.back().first, ZMODEM_EVT_RX_CANCELED);
        const size_t events = local.events.size();
        EXPECT_TRUE(answer(hexHeader(ZEOF, size)).empty());
        EXPECT_TRUE(answer(binaryHeader('A', ZDATA, size) + subpacket(content, ZCRCW)).empty());
        EXPECT_TRUE(answer(hexHeader(ZEOF, 2 * size)).empty());
        EXPECT_TRUE(offer("d.bin", 1).empty());
        zmodem_tick(local.engine, 10 * ZMODEM_RX_OFFER_WAIT_MS);
        EXPECT_TRUE(local.pump.take().empty());
        EXPECT_EQ(local.events.size(), events);
        EXPECT_TRUE(filesInFolder().empty());
    }
}

// Whatever the sender names the file, it lands in the target folder under
// the last element of that name; names that leave nothing to store under
// are skipped and the transfer fails.
TEST_F(ZmodemReceiver, ReceivedNamesStayInTheTargetFolder)
{
    const struct
    {
        std::string received;
        std::string stored; // empty: refused
    } cases[] = {
        {"../../evil", "evil"},
        {"/etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},
        {"dir/Überweisung ñ.cfg", "Überweisung ñ.cfg"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"/", ""},
        {"x/..", ""},
        {"a\\..", ""},
        {std::string(129, 'n'), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.received);
        zmodem_reset(local.engine);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        ASSERT_TRUE(zmodem_start_receive(local.engine, folder.c_str(), "", false));
        local.pump.take();
        local.clearEvents();
        const Bytes reply = offer(c.received, 3);
        if (c.stored.empty()) {
            EXPECT_EQ(reply, hexHeader(ZSKIP, 0));
            EXPECT_EQ(local.events, (std::vector<std::pair<int32_t, int32_t>>{{ZMODEM_EVT_RX_ABORTED, 0}}));
            EXPECT_TRUE(filesInFolder().empty());
            continue;
        }
        EXPECT_EQ(reply, hexHeader(ZRPOS, 0));
        EXPECT_EQ(answer(binaryHeader('A', ZDATA, 0) + subpacket(text("abc"), ZCRCW)), hexHeader(ZACK, 3));
        EXPECT_EQ(answer(hexHeader(ZEOF, 3)), ourZrinit);
        EXPECT_EQ(filesInFolder(), std::vector<std::string>{c.stored});
    }
}

} // namespace

// The fuzz target, linked in: it runs an input against a bare engine with
// real files and traps when one of its checks fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Every input on which the fuzz target once found a fault goes through it
// again, with its checks.
TEST(ZmodemFuzzFindings, PassTheFuzzTargetsChecks)
{
    int inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(TONVALE_TEST_DATA_DIR "/zmodem_fuzz")) {
        SCOPED_TRACE(entry.path().filename().string());
        Bytes input;
        ASSERT_TRUE(readFile(entry.path().string(), &input));
        EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

TEST(ZmodemReceiverStart, JoinsFolderAndNameAndRefusesTextsThatDoNotFit)
{
    TempDir dir;
    const std::string base = dir.path().string();
    std::filesystem::create_directory(dir.path() / "Ablage ü");
    const struct
    {
        std::string folder;
        std::string localName;
        bool keep;
        std::string stored; // relative to the temporary folder
    } cases[] = {
        {base, "", false, "sent.cfg"},
        {base + "/", "", false, "sent.cfg"},
        {base + "/Ablage ü", "", false, "Ablage ü/sent.cfg"},
        {base + "/Ablage ü/", "mine.cfg", true, "Ablage ü/mine.cfg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder + " " + c.localName);
        Local local;
        ASSERT_TRUE(zmodem_start_receive(local.engine, c.folder.c_str(), c.localName.c_str(), c.keep));
        const Bytes offer = hexHeader(ZFILE, 0) + subpacket(text("sent.cfg") + Bytes{0} + text("0 0"), ZCRCW);
        zmodem_input(local.engine, offer.data(), int32_t(offer.size()));
        const Bytes eof = hexHeader(ZEOF, 0);
        zmodem_input(local.engine, eof.data(), int32_t(eof.size()));
        EXPECT_TRUE(local.has(ZMODEM_EVT_RX_FINISHED));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / c.stored));
        std::filesystem::remove(dir.path() / c.stored);
    }

    Local local;
    const std::string fits(ZMODEM_NAME_MAX, 'f');
    const std::string tooLong(ZMODEM_NAME_MAX + 1, 'f');
    EXPECT_FALSE(zmodem_start_receive(local.engine, tooLong.c_str(), "", false));
    EXPECT_FALSE(zmodem_start_receive(local.engine, base.c_str(), tooLong.c_str(), true));
    EXPECT_FALSE(zmodem_start_receive(local.engine, base.c_str(), "", true));
    EXPECT_TRUE(local.pump.take().empty()) << "a refused start said something";
    EXPECT_TRUE(zmodem_start_receive(local.engine, fits.c_str(), fits.c_str(), true));
    EXPECT_FALSE(zmodem_start_receive(local.engine, base.c_str(), "", false)) << "started while busy";

    Local sender;
    const std::string path = dir.file("payload");
    ASSERT_TRUE(writeFile(path, {1, 2, 3}));
    EXPECT_FALSE(zmodem_start_send(sender.engine, path.c_str(), tooLong.c_str()));
    EXPECT_FALSE(zmodem_start_send(sender.engine, path.c_str(), ""));
    EXPECT_FALSE(zmodem_start_send(sender.engine, dir.file("missing").c_str(), "x"));
    EXPECT_TRUE(zmodem_start_send(sender.engine, path.c_str(), fits.c_str()));
}

} // namespace
