// Our ZMODEM engine and the MDI transfer children against lrzsz's sz and rz
// over pipes: files arrive byte-identical both ways, through a corrupted
// byte, with every control byte escaped, and a peer that gives up cancels
// our side.

#include "lrzsz_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace zmtest;

// The number of hex digits of the check in the first logged header line that
// contains the text: 4 for CRC-16 headers, 8 for CRC-32 ones.
size_t checkDigits(const Local &local, const std::string &header)
{
    for (const std::string &line : local.log) {
        const size_t at = line.find("crc: ");
        if (line.find(header) != std::string::npos && at != std::string::npos) {
            return line.find(']', at) - at - 5;
        }
    }
    return 0;
}

class ZmodemPeer : public LrzszTest
{
protected:
    // The MDI send child sends `path` as "update" to rz (in `target`).
    void sendChildToRz(MdiHost &host, const std::string &path)
    {
        host.request.localPath = path.c_str();
        host.request.remoteName = "update";
        Peer peer({"rz", "-q"}, target.path());
        ASSERT_TRUE(peer.started());
        host.start();
        EXPECT_TRUE(host.pump.run(peer, host.side(), [&] { return host.done; }));
        peer.finish();
    }

    // Our sender to rz (in `target`) with the given extra arguments; the
    // file as rz stored it, and rz's exit status.
    Bytes sendToRz(Local &local, const Bytes &content, const std::vector<std::string> &rzArgs, int *status)
    {
        const std::string path = source.file("payload");
        EXPECT_TRUE(writeFile(path, content));
        EXPECT_TRUE(zmodem_start_send(local.engine, path.c_str(), "sent.bin"));
        std::vector<std::string> args = {"rz", "-q"};
        args.insert(args.end(), rzArgs.begin(), rzArgs.end());
        Peer peer(args, target.path());
        EXPECT_TRUE(peer.started());
        EXPECT_TRUE(local.pump.run(peer, local.side(), [&] { return local.ended(); }));
        *status = peer.finish();
        Bytes received;
        readFile(target.file("sent.bin"), &received);
        return received;
    }

    // sz (in `source`) to our receiver.
    Bytes receiveFromSz(Local &local, const Bytes &content, int *status)
    {
        EXPECT_TRUE(writeFile(source.file("payload"), content));
        Peer peer({"sz", "-q", "payload"}, source.path());
        EXPECT_TRUE(peer.started());
        const Side side = startOnZrqinit(local.side(), [&] {
            EXPECT_TRUE(zmodem_start_receive(local.engine, target.path().c_str(), "", false));
        });
        EXPECT_TRUE(local.pump.run(peer, side, [&] { return local.ended(); }));
        *status = peer.finish();
        Bytes received;
        readFile(target.file("payload"), &received);
        return received;
    }
};

const size_t sizes[] = {0, 1, 1023, 1024, 1025, 100 * 1024, 4 * 1024 * 1024};

// Every size of the list in a fresh transfer: the file of the last one gone
// from `target`, random content seeded by the size, the log kept for the
// smaller ones.
template <typename Transfer>
void forEverySize(const TempDir &target, const char *file, uint32_t seed, Transfer transfer)
{
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::filesystem::remove(target.file(file));
        Local local;
        local.keepLog = size < 200000;
        transfer(local, randomBytes(size, uint32_t(size) + seed), size);
    }
}

TEST_F(ZmodemPeer, OurSenderToRzDeliversEverySize)
{
    forEverySize(target, "sent.bin", 1, [&](Local &local, const Bytes &content, size_t) {
        int status = -1;
        EXPECT_EQ(sendToRz(local, content, {}, &status), content);
        EXPECT_TRUE(local.has(ZMODEM_EVT_TX_STOPPED));
        EXPECT_EQ(status, 0);
    });
}

TEST_F(ZmodemPeer, SzToOurReceiverDeliversEverySize)
{
    forEverySize(target, "payload", 7, [&](Local &local, const Bytes &content, size_t size) {
        int status = -1;
        EXPECT_EQ(receiveFromSz(local, content, &status), content);
        EXPECT_TRUE(local.has(ZMODEM_EVT_RX_FINISHED));
        EXPECT_TRUE(local.has(ZMODEM_EVT_RX_STOPPED));
        EXPECT_FALSE(local.has(ZMODEM_EVT_RX_ABORTED));
        EXPECT_EQ(status, 0);
        if (size == 100 * 1024) {
            // sz opens with a lower-case hex header and, told that we can,
            // sends its binary headers with CRC-32.
            EXPECT_EQ(local.logged("RX: ZRQINIT"), 1u);
            EXPECT_EQ(checkDigits(local, "RX: ZFILE"), 8u);
            EXPECT_EQ(checkDigits(local, "RX: ZDATA"), 8u);
        }
    });
}

// rz keeps a file it already has: it skips the offer, the send fails and
// the file stays as it was.
TEST_F(ZmodemPeer, RzSkippingAnExistingFileFailsTheSend)
{
    const Bytes older = randomBytes(777, 70);
    ASSERT_TRUE(writeFile(target.file("sent.bin"), older));
    Local local;
    int status = -1;
    EXPECT_EQ(sendToRz(local, randomBytes(5000, 71), {}, &status), older);
    EXPECT_EQ(local.logged("RX: ZSKIP"), 1u);
    EXPECT_TRUE(local.has(ZMODEM_EVT_TX_ABORTED));
    EXPECT_FALSE(local.has(ZMODEM_EVT_TX_FINISHED));
}

// Our receiver started before sz: the ZRINIT it starts with is lost in what
// sz drains as it starts, and sz's ZRQINIT is answered at once, not after
// the silence that repeats ZRINIT.
TEST_F(ZmodemPeer, ReceiverStartedBeforeSzAnswersItsZrqinit)
{
    const Bytes content = randomBytes(50 * 1024, 72);
    ASSERT_TRUE(writeFile(source.file("payload"), content));
    Local local;
    ASSERT_TRUE(zmodem_start_receive(local.engine, target.path().c_str(), "", false));
    Peer peer({"sz", "-q", "payload"}, source.path());
    ASSERT_TRUE(peer.started());
    EXPECT_TRUE(local.pump.run(peer, local.side(), [&] { return local.ended(); }));
    EXPECT_EQ(peer.finish(), 0);
    Bytes received;
    EXPECT_TRUE(readFile(target.file("payload"), &received));
    EXPECT_EQ(received, content);
    EXPECT_EQ(local.logged("RX: ZRQINIT"), 1u);
    EXPECT_EQ(local.logged("silence"), 0u);
}

// Changes one plain byte (no escape) in the second half of a subpacket;
// false when there is none.
bool changeAByte(Bytes &chunk)
{
    for (size_t i = chunk.size() / 2; i < chunk.size(); ++i) {
        if (chunk[i] >= 0x20 && chunk[i] < 0x7E && chunk[i - 1] != 0x18) {
            chunk[i] ^= 0x01;
            return true;
        }
    }
    return false;
}

// A data subpacket damaged on its way: rz asks for it again and the file
// still arrives whole. A zero byte in front of a subpacket leaves a CRC-16
// (which starts from 0) as it was: rz offers CANFC32, and only a CRC-32
// tells that subpacket from a good one one byte longer.
TEST_F(ZmodemPeer, RzRecoversFromADamagedSubpacket)
{
    const struct
    {
        const char *name;
        std::function<bool(Bytes &chunk)> damage; // true when it damaged the chunk
    } cases[] = {
        {"a byte changed", changeAByte},
        {"a zero byte in front",
         [](Bytes &chunk) {
             chunk.insert(chunk.begin(), 0x00);
             return true;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target.file("sent.bin"));
        Local local;
        int dataChunks = 0;
        bool damaged = false;
        local.pump.filter = [&](Bytes &chunk, int32_t dataFlag) {
            if (dataFlag == 1 && ++dataChunks == 5) {
                damaged = c.damage(chunk);
            }
        };
        const Bytes content = randomBytes(100 * 1024, 99);
        int status = -1;
        EXPECT_EQ(sendToRz(local, content, {}, &status), content);
        EXPECT_TRUE(damaged);
        EXPECT_TRUE(local.has(ZMODEM_EVT_TX_STOPPED));
        EXPECT_EQ(status, 0);
        // The ZRPOS that starts the data, and at least one asking for a resend.
        EXPECT_GE(local.logged("RX: ZRPOS"), 2u);
    }
}

// A block rz refused goes again as four subpackets in one frame; one of
// them damaged in turn, rz keeps the two before it and asks for the data
// from the end of the second, which our sender follows: the file arrives
// whole.
TEST_F(ZmodemPeer, RzKeepsTheGoodSubpacketsOfASplitBlock)
{
    Local local;
    constexpr uint32_t refused = 4 * 1024;
    int damagedWhole = 0;
    int splitPieces = 0;
    bool damagedPiece = false;
    local.pump.filter = [&](Bytes &chunk, int32_t dataFlag) {
        if (dataFlag != 1 || local.engine->blockStart != refused) {
            return;
        }
        const bool split = local.engine->ackWindow == 1;
        if (!split && damagedWhole++ == 0) {
            changeAByte(chunk);
        } else if (split && ++splitPieces == 3) {
            damagedPiece = changeAByte(chunk);
        }
    };
    const Bytes content = randomBytes(100 * 1024, 97);
    int status = -1;
    EXPECT_EQ(sendToRz(local, content, {}, &status), content);
    EXPECT_TRUE(damagedPiece);
    EXPECT_TRUE(local.has(ZMODEM_EVT_TX_STOPPED));
    EXPECT_EQ(status, 0);
    // ZRPOS for 4,608 (little-endian 00 12 00 00).
    EXPECT_GE(local.logged("RX: ZRPOS: [data: [00 12 00 00]"), 1u);
    EXPECT_EQ(local.logged("no subpacket sent ends there"), 0u);
}

// rz as a receiver that reads CRC-16 only: CANFC32 taken out of its ZRINIT
// (the header's check made again) on the way to our sender.
Side withoutCrc32Offer(const Side &inner)
{
    auto held = std::make_shared<Bytes>();
    return {[=](const uint8_t *bytes, size_t length) {
                held->insert(held->end(), bytes, bytes + length);
                static const uint8_t opening[] = {'*', '*', 0x18, 'B', '0', '1'};
                constexpr size_t fields = 12; // four data bytes and the check, in hex digits
                auto at = held->begin();
                for (;;) {
                    at = std::search(at, held->end(), std::begin(opening), std::end(opening));
                    if (at == held->end()) {
                        break;
                    }
                    if (size_t(held->end() - at) < sizeof opening + fields) {
                        // The rest of the header is still on its way.
                        const Bytes ready(held->begin(), at);
                        held->erase(held->begin(), at);
                        if (!ready.empty()) {
                            inner.input(ready.data(), ready.size());
                        }
                        return;
                    }
                    uint8_t *hex = &*at + sizeof opening;
                    const auto digits = [](uint32_t value, uint8_t *out, int count) {
                        for (int k = count - 1; k >= 0; --k, value >>= 4) {
                            out[k] = uint8_t("0123456789abcdef"[value & 15]);
                        }
                    };
                    uint8_t header[5] = {ZRINIT};
                    for (int k = 0; k < 4; ++k) {
                        header[1 + k] =
                            uint8_t(std::stoul(std::string(hex + 2 * k, hex + 2 * k + 2), nullptr, 16));
                    }
                    header[4] &= uint8_t(~0x20);
                    for (int k = 0; k < 4; ++k) {
                        digits(header[1 + k], hex + 2 * k, 2);
                    }
                    digits(zmodem_crc16(0, header, 5), hex + 8, 4);
                    at += sizeof opening;
                }
                const Bytes ready = std::move(*held);
                held->clear();
                inner.input(ready.data(), ready.size());
            },
            inner.tick};
}

// The same zero byte in front of a subpacket, with a receiver that reads
// CRC-16 only: the check does not see it, the receiver keeps one byte too
// many and its position runs one ahead of every block end. Our sender never
// sent data that ends there: it fails the transfer and says why, instead of
// following the receiver to a file reported done that is not the one sent.
TEST_F(ZmodemPeer, AReceiverAheadOfEveryBlockSentFailsTheSend)
{
    const Bytes content = randomBytes(1024 * 1024 + 500, 98);
    const std::string path = source.file("payload");
    ASSERT_TRUE(writeFile(path, content));
    for (int damaged : {5, 300, 1000}) {
        SCOPED_TRACE(damaged);
        std::filesystem::remove(target.file("sent.bin"));
        Local local;
        int dataChunks = 0;
        local.pump.filter = [&](Bytes &chunk, int32_t dataFlag) {
            if (dataFlag == 1 && ++dataChunks == damaged) {
                chunk.insert(chunk.begin(), 0x00);
            }
        };
        ASSERT_TRUE(zmodem_start_send(local.engine, path.c_str(), "sent.bin"));
        Peer peer({"rz", "-q"}, target.path());
        ASSERT_TRUE(peer.started());
        EXPECT_TRUE(local.pump.run(peer, withoutCrc32Offer(local.side()), [&] { return local.ended(); }));
        peer.finish();
        EXPECT_FALSE(local.engine->sendCrc32);
        EXPECT_GE(dataChunks, damaged);
        EXPECT_TRUE(local.has(ZMODEM_EVT_TX_ABORTED));
        EXPECT_FALSE(local.has(ZMODEM_EVT_TX_FINISHED));
        EXPECT_FALSE(local.has(ZMODEM_EVT_TX_STOPPED));
        EXPECT_EQ(local.logged("no subpacket sent ends there"), 1u);
    }
}

// rz -e asks for every control byte escaped: no raw byte of 0x00-0x1F or
// 0x80-0x9F goes out in data but the escape itself and the XON after ZCRCW.
TEST_F(ZmodemPeer, RzWithEscapedControlsIsHonoured)
{
    Local local;
    bool rawControl = false;
    local.pump.filter = [&](Bytes &chunk, int32_t dataFlag) {
        if (dataFlag != 1) {
            return;
        }
        for (size_t i = 0; i < chunk.size(); ++i) {
            const bool control = (chunk[i] & 0x60) == 0;
            const bool allowed = chunk[i] == 0x18 || (chunk[i] == 0x11 && i + 1 == chunk.size());
            rawControl |= control && !allowed;
        }
    };
    const Bytes content = randomBytes(100 * 1024, 5);
    int status = -1;
    EXPECT_EQ(sendToRz(local, content, {"-e"}, &status), content);
    EXPECT_TRUE(local.engine->escapeControls);
    EXPECT_FALSE(rawControl);
    EXPECT_EQ(status, 0);
}

// A peer stopped mid-transfer cancels with a run of CAN bytes.
TEST_F(ZmodemPeer, AnInterruptedPeerCancelsOurSide)
{
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "sending" : "receiving");
        Local local;
        local.keepLog = false;
        const Bytes content = randomBytes(4 * 1024 * 1024, 3);
        ASSERT_TRUE(writeFile(source.file("payload"), content));
        std::unique_ptr<Peer> peer;
        Side side = local.side();
        if (sending) {
            ASSERT_TRUE(zmodem_start_send(local.engine, source.file("payload").c_str(), "big.bin"));
            peer = std::make_unique<Peer>(std::vector<std::string>{"rz", "-q"}, target.path());
        } else {
            peer = std::make_unique<Peer>(std::vector<std::string>{"sz", "-q", "payload"}, source.path());
            side = startOnZrqinit(
                side, [&] { zmodem_start_receive(local.engine, target.path().c_str(), "", false); });
        }
        const int32_t position = sending ? ZMODEM_EVT_TX_POS : ZMODEM_EVT_RX_POS;
        bool interrupted = false;
        local.onEventHook = [&](int32_t kind, int32_t) {
            if (kind == position && !interrupted) {
                interrupted = true;
                kill(peer->pid(), SIGTERM);
            }
        };
        EXPECT_TRUE(local.pump.run(*peer, side, [&] { return local.ended(); }));
        const int32_t cancelled = sending ? ZMODEM_EVT_TX_CANCELED : ZMODEM_EVT_RX_CANCELED;
        EXPECT_EQ(std::count(local.events.begin(), local.events.end(), std::pair{cancelled, 0}), 1);
        peer->finish();
        zmodem_reset(local.engine);
    }
}

// The MDI children with lrzsz playing the device: the send child stops the
// engine right after ZFIN, so rz's exit status is not judged, only the file.
TEST_F(ZmodemPeer, MdiSendChildToRz)
{
    const Bytes content = randomBytes(300 * 1024 + 17, 11);
    const std::string path = source.file("firmware.qmf");
    ASSERT_TRUE(writeFile(path, content));
    MdiHost host(vnp_mdi_send_states);
    sendChildToRz(host, path);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(host.result, VNP_OK);
    Bytes received;
    EXPECT_TRUE(readFile(target.file("update"), &received));
    EXPECT_EQ(received, content);
    ASSERT_FALSE(host.reports.empty());
    EXPECT_EQ(host.reports.back().phase, 3);
    EXPECT_EQ(host.reports.back().total, content.size());
    EXPECT_EQ(host.reports.back().done, content.size());
}

// The send child behind the flash and the configuration upload: a device
// that skips the file fails the send, the progress ends failed.
TEST_F(ZmodemPeer, MdiSendChildFailsWhenRzSkipsTheFile)
{
    const Bytes older = randomBytes(2000, 73);
    ASSERT_TRUE(writeFile(target.file("update"), older));
    const std::string path = source.file("firmware.qmf");
    ASSERT_TRUE(writeFile(path, randomBytes(30 * 1024, 74)));
    MdiHost host(vnp_mdi_send_states);
    sendChildToRz(host, path);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(host.result, VNP_ERR_FAILED);
    ASSERT_FALSE(host.reports.empty());
    EXPECT_EQ(host.reports.back().phase, 4);
    Bytes kept;
    EXPECT_TRUE(readFile(target.file("update"), &kept));
    EXPECT_EQ(kept, older);
}

TEST_F(ZmodemPeer, MdiReceiveChildFromSz)
{
    const Bytes content = randomBytes(300 * 1024 + 5, 12);
    ASSERT_TRUE(writeFile(source.file("config"), content));
    MdiHost host(vnp_mdi_receive_states);
    const std::string folder = target.path().string();
    host.request.folder = folder.c_str();
    host.request.localName = "device.cfg";
    Peer peer({"sz", "-q", "config"}, source.path());
    ASSERT_TRUE(peer.started());
    EXPECT_TRUE(
        host.pump.run(peer, startOnZrqinit(host.side(), [&] { host.start(); }), [&] { return host.done; }));
    peer.finish();
    EXPECT_EQ(host.result, VNP_OK);
    Bytes received;
    EXPECT_TRUE(readFile(target.file("device.cfg"), &received));
    EXPECT_EQ(received, content);
}

} // namespace
