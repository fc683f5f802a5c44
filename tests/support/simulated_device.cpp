/*
 * Plays a device on a serial line in memory: bytes the host writes are decoded and answered, and
 * the answers travel back at a chosen rate, delay and speed. write() passes each byte through
 * arrive() to input(), which picks one consumer for it; the handlers put their answers into
 * pending with queue(), and releaseDue() moves what is due into received, where read() finds it.
 * One mutex guards this state, while a worker thread in run() waits for due times and emits
 * DataArrived with the mutex released. File transfers run through SimPeer and SimFlash, whose
 * callbacks take the same mutex from outside the calling thread. With the manual clock, device
 * time stands still until advanceTime() moves it.
 */
#include "simulated_device.h"

#include "platform/thread_name.h"
#include "protocol/lw_link_constants.h"
#include "sim_flash.h"
#include "sim_loader_modes.h"
#include "sim_mdi_frame.h"
#include "sim_mdi_jobs.h"
#include "sim_peer.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vn::test {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Both ends start at this rate, and the device falls back to it at power-up and after a restart
// job; the host's rate is left alone then.
constexpr uint32_t kDefaultRate = 115200;
// The device never pushes back; this is what writeSpace() reports while open.
constexpr uint32_t kWriteRoom = 65536;

// Limits only what a baud change request may ask for; setDeviceBaudRate() and the loader modes can
// set other rates.
bool supportedRate(uint32_t rate)
{
    return rate == 19200 || rate == 115200 || rate == 230400 || rate == 460800;
}

// A byte seen by a receiver running at another rate. Garbage stays within
// 0x80-0xBF and avoids 0xAA: it never starts an MDI frame and never reads as
// an LW request or reply code, so a mismatched rate behaves like silence.
uint8_t garble(uint8_t byte)
{
    // Keeps the low six bits of byte ^ 0x15 and sets the top bit: 0x00 becomes 0x95. Bytes whose
    // low six bits are all set, such as 0xFF, come out as 0xAA and are moved to 0xBA. The mapping
    // loses bits, so the original byte cannot be recovered from it.
    const auto out = static_cast<uint8_t>(0x80 | ((byte ^ 0x15) & 0x3F));
    return out == 0xAA ? 0xBA : out;
}

// Most significant byte first: 00 01 C2 00 gives 115200. There is no bounds check, so callers make
// sure that at + 4 bytes exist.
uint32_t readBe32(const std::vector<uint8_t> &bytes, size_t at = 0)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

// Least significant byte first, the order LW payloads use; the caller has checked that four bytes
// are there.
uint32_t readLe32(const std::vector<uint8_t> &bytes)
{
    return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
}

// Carries the error code first and then the command it refers to, so the host can match the error
// to its request.
std::vector<uint8_t> errorPayload(SimErrorCode code, uint16_t command)
{
    return SimPayload().u16(code).u16(command).data();
}

// Recognises the transfer abort sequence: at least eight 0x18 followed by ten 0x08.
class AbortDetector
{
public:
    // Returns true once, on the tenth 0x08. Any byte other than 0x18 and 0x08 starts the search
    // over, as does an 0x08 that comes after fewer than eight 0x18.
    bool feed(uint8_t byte)
    {
        if (byte == 0x18) {
            // An 0x18 in the middle of the backspaces counts as the first of a new run: after
            // eight 0x18, three 0x08 and one 0x18, seven more 0x18 are needed.
            m_cancels = m_backspaces == 0 ? m_cancels + 1 : 1;
            m_backspaces = 0;
            return false;
        }
        if (byte == 0x08 && m_cancels >= 8) {
            if (++m_backspaces < 10)
                return false;
            // Without this, the next 0x08 would report the same sequence again.
            reset();
            return true;
        }
        reset();
        return false;
    }
    void reset() { m_cancels = m_backspaces = 0; }

private:
    uint32_t m_cancels = 0;
    uint32_t m_backspaces = 0;
};

// Cuts LW requests (a code byte and a payload of fixed length) out of the
// byte stream. The synchronisation request is a run of zero bytes: inside a
// request the zeros fill it up, and a run ends early at the first other byte,
// which starts the next request.
class LwRequestParser
{
public:
    using Deliver = std::function<void(uint8_t code, const std::vector<uint8_t> &payload)>;

    // Calls deliver from inside feed(), at the byte that completes a request. Outside a request,
    // bytes that are no known code are skipped, which is how garbled bytes (0x80-0xBF) leave no
    // trace here.
    void feed(uint8_t byte, const Deliver &deliver)
    {
        if (m_collecting) {
            if (m_code == kSync && byte != 0) {
                // Delivers the shortened run, then falls through to the code below, so that the
                // byte that ended it is read as a request code of its own.
                finish(deliver);
            } else {
                // The zero that ends a text is not part of the payload. A text without one is
                // delivered when it reaches kTextMax bytes.
                if (m_code == kText && byte == 0) {
                    finish(deliver);
                    return;
                }
                m_payload.push_back(byte);
                if (m_payload.size() >= m_length)
                    finish(deliver);
                return;
            }
        }
        const int length = payloadLength(byte);
        if (length < 0)
            return;
        // The payload is cleared only here, so the one handed to deliver stays intact until the
        // next request begins.
        m_code = byte;
        m_length = static_cast<size_t>(length);
        m_payload.clear();
        m_collecting = true;
        if (m_length == 0)
            finish(deliver);
    }

    // Drops a half collected request. Code, length and payload may stay, since the next code byte
    // sets them anew; this also makes it harmless for a handler to call reset() while it still
    // reads the delivered payload.
    void reset() { m_collecting = false; }

private:
    static constexpr uint8_t kSync = 0x00;
    static constexpr uint8_t kText = 'd';
    static constexpr int kTextMax = 256;

    // Number of bytes that follow the code, or -1 for a byte that starts no request. For the
    // synchronisation the code is itself a zero, so a full run is 1 + 65 = 66 zeros.
    static int payloadLength(uint8_t code)
    {
        switch (code) {
        case kSync:
            return 65;
        case 'u':
        case 'e':
        case 'f':
            return 4;
        case 'i':
        case 'r':
        case 'x':
            return 0;
        case 'p':
            return 66;
        case 'v':
            return 8;
        case kText:
            return kTextMax;
        default:
            return -1;
        }
    }

    void finish(const Deliver &deliver)
    {
        // Cleared before the delivery, so the parser is already idle if the handler switches the
        // protocol.
        m_collecting = false;
        deliver(m_code, m_payload);
    }

    bool m_collecting = false;
    uint8_t m_code = 0;
    // Payload size at which the current request is complete.
    size_t m_length = 0;
    std::vector<uint8_t> m_payload;
};

} // namespace

SimIdentity simDefaultIdentity()
{
    SimIdentity id;
    // The order matters: the version reply sends the entries in this order, and the LW 'i' request
    // reports the second one.
    id.versions = {{0x0A21, 0, 1, 2, 0}, {0x0A21, 0, 3, 14, 2}};
    id.serialNumber = {0x12, 0x34, 0x56, 0x78};
    id.dip = {1, 2, 0x00010002, 0x0000ABCD, "TVDIP"};
    id.systemStatus = 1;
    id.usbSerialNumber = "TV000001";
    id.usbDescription = "Tonvale DSP";
    return id;
}

// The device's state and behaviour. Except for run(), which locks for itself, the methods expect
// the caller to hold mutex, and so do the hooks given to loader. The transfer callbacks come from
// other threads and lock it themselves.
struct SimulatedDevice::Private
{
    // Needs no lock: the owner starts the worker thread only after this object is complete.
    Private(SimulatedDevice *owner, Clock clockMode)
        : q(owner)
        , clock(clockMode)
    {
        restoreDefaults();
    }

    // One piece of output on its way to the host, sent at the device's rate
    // of the moment it was queued.
    struct Chunk
    {
        // The earliest time the first byte may leave. Each byte's real arrival also depends on the
        // byte before it, see nextArrival().
        TimePoint ready;
        uint32_t rate = 0;
        std::vector<uint8_t> bytes;
        // Bytes already released to the host; the chunk leaves pending when this reaches
        // bytes.size().
        size_t sent = 0;
    };

    SimulatedDevice *const q;
    const Clock clock;

    // Guards everything below; the event is emitted with it released.
    std::mutex mutex;
    // Shared by the worker, by transfers waiting for line room and by the waitFor methods, each
    // with its own condition; hence notify_all() throughout.
    std::condition_variable changed;
    // Apart from the device's lock: the held flash waits outside it.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    // Guarded by holdMutex, not by mutex.
    bool flashHeld = false;
    std::thread thread;
    bool stopping = false;
    // Not set back by restoreDefaults(), so the device's time does not run backwards at a reset.
    Nanos manualTime{0};

    SimIdentity identity;
    Protocol protocol = Protocol::Mdi;
    uint32_t deviceRate = kDefaultRate;
    // Belongs to the host's end of the line, so neither reset() nor powerCycle() changes it.
    uint32_t hostRate = kDefaultRate;
    RateMismatch mismatch = RateMismatch::Garble;
    BaudChange baudChange = BaudChange::AcceptNewRate;
    Nanos replyDelay{0};
    Nanos byteTime{0};
    // The host's bytes take this long each to arrive; 0: at once, inside
    // write().
    Nanos inByteTime{0};
    // Each byte with the time it reaches the device, in the order written.
    std::deque<std::pair<TimePoint, uint8_t>> inbound;
    TimePoint lastInbound = TimePoint::min();
    Fault fault = Fault::None;
    // Keyed by MDI command; handleLw() looks LW request codes up in the same map.
    std::map<uint16_t, Fault> commandFaults;
    bool debugOutput = false;
    SimDsp dsp;

    SimMdiParser mdiParser;
    LwRequestParser lwParser;
    AbortDetector abortDetector;
    // These hooks change the device without locking: they rely on being called from within calls
    // on loader, which are made with the mutex held. Locking here would deadlock.
    SimLoaderModes loader{{
        [this](std::vector<uint8_t> bytes) { queue(std::move(bytes), replyDelay); },
        [this](uint32_t rate) { deviceRate = rate; },
        [this](Protocol p) {
            protocol = p;
            mdiParser.reset();
            lwParser.reset();
        },
        [this] { return identity; },
    }};

    // Ordered by ready time; the front one may be partly on the wire.
    std::deque<Chunk> pending;
    // When the latest byte reached the host; with a byte rate limit the next one is timed from
    // here.
    TimePoint lastArrival = TimePoint::min();
    std::deque<uint8_t> received;
    // Set by whichever thread releases bytes and cleared by the worker, which emits the event.
    // Several releases before the worker runs give a single DataArrived.
    bool announce = false;

    // Both logs outlive a power cycle; clearLogs() and reset() empty them.
    std::vector<ReceivedFrame> frames;
    std::vector<WireChunk> wire;

    SimMdiJobs jobs;
    TimePoint restartUntil = TimePoint::min(); // deaf while restarting
    SimFlashScript flashScript;
    SimAfterFlash afterFlash;
    // Set as soon as a flash starts, whatever becomes of it, and used up by the next restart job.
    bool flashedSinceRestart = false;
    // The configured number of replies; zeroProductIdLeft is the countdown, reloaded from it at
    // each power-up and restart.
    uint32_t zeroProductIdReplies = 0;
    uint32_t zeroProductIdLeft = 0;
    // Unset means there is no file, and a download is refused. An empty text still counts as a
    // file and is sent.
    std::optional<std::string> configFile;
    std::string uploadedConfig;
    // Runs with the mutex held, so it must not call methods of the device that lock it again.
    std::function<void(const std::string &)> configUploadHook;
    // True while a configuration peer takes the host's bytes. That covers downloads and flash
    // reads too, because sz needs to hear the host's answers.
    bool configReceiving = false;
    // sz drops what reaches it before it has announced itself: the agreement
    // to a download (configuration or flash read) waits for its first output,
    // so the host answers only then.
    std::optional<std::pair<uint16_t, std::vector<uint8_t>>> transferReply;
    // The flash areas 1 to 3 that flash reads send.
    std::map<int, std::vector<uint8_t>> nvmAreas;

    // Configuration transfers, each with its own peer; finished ones are
    // kept until the device goes, because a peer's reader thread may still be
    // on its way out when the next transfer starts.
    std::vector<std::unique_ptr<SimPeer>> configPeers;

    // Declared after everything its reader thread touches, so that it is
    // joined first.
    std::unique_ptr<SimFlash> flash;

    // Back to the state after construction, apart from the host's rate, the manual time, the
    // upload hook, the hold on flashes and the peer objects. powerUp() comes last: it ends a
    // running transfer and loads the countdown of zero product ids.
    void restoreDefaults()
    {
        jobs = SimMdiJobs{};
        flashScript = SimFlashScript{};
        afterFlash = SimAfterFlash{};
        if (flash)
            flash->forgetImage();
        nvmAreas.clear();
        for (int area = 1; area <= 3; ++area)
            nvmAreas[area] = simNvmAreaBytes(area, 4096);
        flashedSinceRestart = false;
        zeroProductIdReplies = zeroProductIdLeft = 0;
        configFile.reset();
        uploadedConfig.clear();
        restartUntil = TimePoint::min();
        identity = simDefaultIdentity();
        protocol = Protocol::Mdi;
        deviceRate = kDefaultRate;
        mismatch = RateMismatch::Garble;
        baudChange = BaudChange::AcceptNewRate;
        replyDelay = Nanos{0};
        byteTime = Nanos{0};
        inByteTime = Nanos{0};
        inbound.clear();
        lastInbound = TimePoint::min();
        fault = Fault::None;
        commandFaults.clear();
        debugOutput = false;
        dsp.reset();
        // A new parser rather than reset(), so that its count of checksum errors starts over as
        // well.
        mdiParser = SimMdiParser{};
        lwParser.reset();
        abortDetector.reset();
        loader.reset();
        pending.clear();
        lastArrival = TimePoint::min();
        received.clear();
        frames.clear();
        wire.clear();
        powerUp();
    }

    // Clears what a loss of power wipes out: the line rate, bytes under way in both directions,
    // half read requests and a running transfer. Identity, protocol, faults, delays, the
    // configuration file and the logs stay.
    void powerUp()
    {
        deviceRate = kDefaultRate;
        restartUntil = TimePoint::min();
        inbound.clear();
        pending.clear();
        received.clear();
        mdiParser.reset();
        lwParser.reset();
        abortDetector.reset();
        endConfigTransfer();
        zeroProductIdLeft = zeroProductIdReplies;
    }

    // Withdraws an agreement not yet sent and closes the peer's input, but does not wait for the
    // peer to end: its callbacks need the mutex held here, so waiting would deadlock.
    void endConfigTransfer()
    {
        transferReply.reset();
        if (configReceiving && !configPeers.empty())
            configPeers.back()->endOfInput();
        configReceiving = false;
    }

    // One configuration transfer through a new peer; done runs, with the
    // device locked, once the peer has ended.
    void startConfigTransfer(std::vector<std::string> argv, const std::string &fileName,
                             const std::string &text, std::function<void(SimPeer &)> done)
    {
        configPeers.push_back(std::make_unique<SimPeer>());
        // Stays valid when configPeers grows, since the vector moves only the owning pointers and
        // not the peers.
        SimPeer *peer = configPeers.back().get();
        const auto locked = [this](const std::function<void()> &f) {
            std::lock_guard lock(mutex);
            f();
            changed.notify_all();
        };
        // The mutex is held during start(), so a peer that ends at once cannot clear the flag
        // before this assignment sets it. False means that the program did not start.
        configReceiving =
            peer->start(argv,
                        {
                            [this](const std::vector<uint8_t> &bytes) {
                                // Called from the peer's reader thread. The agreement is queued
                                // before the wait below, which releases the mutex, and exchange()
                                // lets it go out only once, ahead of the first bytes of the
                                // transfer.
                                std::unique_lock lock(mutex);
                                if (auto answer = std::exchange(transferReply, std::nullopt))
                                    reply(answer->first, answer->second, false);
                                waitForLineRoom(lock);
                                queue(bytes, replyDelay);
                                changed.notify_all();
                            },
                            [this, locked, peer, done] {
                                locked([&] {
                                    // A peer ended by an abort may finish after the next transfer
                                    // has begun; only the latest peer may end the receiving state.
                                    if (!configPeers.empty() && configPeers.back().get() == peer)
                                        configReceiving = false;
                                    done(*peer);
                                });
                            },
                        },
                        fileName, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // A device sends at its line's pace: the program behind a transfer waits
    // while more than a little is still on its way, so that its own
    // time-outs see that pace rather than an instant send. Bounded, and
    // never with the manual clock, whose time stands still.
    void waitForLineRoom(std::unique_lock<std::mutex> &lock)
    {
        constexpr size_t Backlog = 4096;
        // Fixed before the loop, so repeated wake-ups do not extend the wait. After 30 seconds the
        // bytes are queued whatever the backlog.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto backlog = [this] {
            size_t bytes = 0;
            // The front chunk may be partly sent, so only its remaining bytes count.
            for (const Chunk &chunk : pending)
                bytes += chunk.bytes.size() - chunk.sent;
            return bytes;
        };
        while (clock == Clock::Steady && !stopping && backlog() > Backlog &&
               changed.wait_until(lock, bound) == std::cv_status::no_timeout) {
        }
    }

    // The device's time. Manual time is counted from the steady clock's epoch and starts at zero.
    TimePoint now() const
    {
        if (clock == Clock::Manual)
            return TimePoint(std::chrono::duration_cast<TimePoint::duration>(manualTime));
        return std::chrono::steady_clock::now();
    }

    // Needs a non-empty pending. A byte leaves when its chunk is ready and the line is free: at 1
    // ms per byte, a chunk ready at 10 ms arrives at 13 ms if the last byte came at 12 ms, but at
    // 11 ms if the line has been idle since 5 ms.
    TimePoint nextArrival() const { return std::max(pending.front().ready, lastArrival) + byteTime; }

    // When the worker has to wake next; at least one of the two queues must hold something.
    TimePoint nextDue() const
    {
        if (inbound.empty())
            return nextArrival();
        return pending.empty() ? inbound.front().first : std::min(nextArrival(), inbound.front().first);
    }

    // One byte from the host, at once or at the host link's rate. Bytes
    // still on their way when the limit is lifted keep their place: a
    // later byte never overtakes them, or a frame would arrive cut in two.
    void arrive(uint8_t byte)
    {
        if (inByteTime == Nanos{0} && inbound.empty()) {
            input(byte);
            return;
        }
        // Lines the byte up behind the previous one: at 1 ms per byte, three bytes written
        // together at time 0 arrive at 1, 2 and 3 ms. After a pause the count starts from now.
        lastInbound = std::max(now(), lastInbound) + inByteTime;
        inbound.emplace_back(lastInbound, byte);
    }

    // Body of the worker thread. It is what moves delayed or paced bytes on while the host makes
    // no call.
    void run()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            releaseDue();
            if (announce) {
                // Cleared before unlocking, so bytes released while the handler runs cause another
                // event.
                announce = false;
                // The handler may call read() or bytesAvailable(), which lock the mutex.
                lock.unlock();
                q->emitEvent(IODevice::DataArrived);
                lock.lock();
                // The state may have changed while unlocked, so stopping and the due times are
                // looked at again before any wait.
                continue;
            }
            // With the manual clock a due time means nothing to a real wait; the thread then
            // sleeps until advanceTime() or another change wakes it.
            if (clock == Clock::Steady && (!pending.empty() || !inbound.empty()))
                changed.wait_until(lock, nextDue());
            else
                changed.wait(lock);
        }
    }

    // Moves every byte whose time has come to the host, as the host's
    // receiver sees it.
    void releaseDue()
    {
        const TimePoint t = now();
        while (!inbound.empty() && inbound.front().first <= t) {
            const uint8_t byte = inbound.front().second;
            // Taken off the queue before input(), because an answer goes through queue(), which
            // calls releaseDue() again; otherwise that nested call would process the same byte
            // twice.
            inbound.pop_front();
            input(byte);
        }
        bool released = false;
        while (!pending.empty()) {
            const TimePoint arrival = nextArrival();
            if (arrival > t)
                break;
            Chunk &chunk = pending.front();
            const uint8_t byte = chunk.bytes[chunk.sent++];
            // Uses the time the byte was due, not the time of this call, so a late wake-up does
            // not slow the line: at 1 ms per byte, a call 5 ms late releases all the bytes missed.
            lastArrival = arrival;
            // Compares the rate at which the chunk was queued with the host's rate at arrival. On
            // a mismatch the byte is garbled, or in drop mode vanishes without an event.
            if (chunk.rate == hostRate) {
                received.push_back(byte);
                released = true;
            } else if (mismatch == RateMismatch::Garble) {
                received.push_back(garble(byte));
                released = true;
            }
            if (chunk.sent == chunk.bytes.size())
                pending.pop_front();
        }
        if (released) {
            announce = true;
            changed.notify_all();
        }
    }

    // The way all output takes to the host. Without delay or rate limit the bytes are in received
    // when this returns, so an answer can be there before write() has finished.
    void queue(std::vector<uint8_t> bytes, Nanos delay)
    {
        // releaseDue() reads a byte of the front chunk without checking its size, so empty chunks
        // must stay out of pending.
        if (bytes.empty())
            return;
        Chunk chunk{now() + delay, deviceRate, std::move(bytes)};
        // Inserts behind chunks with the same ready time, so answers keep their order. A chunk
        // with a shorter delay can pass one still waiting, but not one already on the wire, which
        // became ready no later than now.
        const auto at = std::upper_bound(pending.begin(), pending.end(), chunk.ready,
                                         [](TimePoint t, const Chunk &c) { return t < c.ready; });
        pending.insert(at, std::move(chunk));
        releaseDue();
        changed.notify_all();
    }

    void reply(uint16_t command, const std::vector<uint8_t> &payload, bool corrupt)
    {
        queue(simMdiEncode(command, payload, corrupt), replyDelay);
    }

    // An entry for the command wins over the general fault, even when the entry is Fault::None;
    // that exempts a single command.
    Fault faultFor(uint16_t command) const
    {
        const auto it = commandFaults.find(command);
        return it == commandFaults.end() ? fault : it->second;
    }

    // One byte as the device's receiver got it.
    void input(uint8_t byte)
    {
        // Bytes that arrive during a restart are lost, not kept for later.
        if (now() < restartUntil)
            return;
        if (configReceiving) {
            configPeers.back()->input(byte);
        } else if (flash && flash->receiving()) {
            flash->input(byte);
        } else if (protocol == Protocol::Mdi) {
            if (mdiParser.feed(byte))
                handleMdi(mdiParser.frame());
        } else if (protocol == Protocol::Boots) {
            loader.bootsInput(byte);
        } else if (protocol == Protocol::Wizard) {
            loader.wizardInput(byte);
        } else {
            lwParser.feed(
                byte, [this](uint8_t code, const std::vector<uint8_t> &payload) { handleLw(code, payload); });
        }
        // Fed with each byte the device hears, whoever consumed it, and only afterwards, so that
        // the peer program has received the abort sequence as well.
        if (abortDetector.feed(byte)) {
            // The abort ends whatever the device was receiving.
            frames.push_back({ReceivedFrame::Kind::Abort, hostRate, 0, {}});
            if (flash && flash->receiving())
                flash->endOfInput();
            // The device leaves the transfer at once; the peer program
            // ends in its own time, and a frame that follows the abort
            // straight away is the device's again, not the peer's.
            if (configReceiving) {
                configPeers.back()->endOfInput();
                configReceiving = false;
            }
            // Outside a transfer the abort bytes have gone through a parser too; what they left
            // there must not spoil the next request.
            mdiParser.reset();
            lwParser.reset();
        }
    }

    // Runs with the mutex held. The frame is logged before the faults apply, so a request that
    // gets no answer still shows up in receivedFrames().
    void handleMdi(const SimMdiFrame &frame)
    {
        frames.push_back({ReceivedFrame::Kind::Mdi, hostRate, frame.command, frame.payload});
        const Fault f = faultFor(frame.command);
        if (f == Fault::Silent)
            return;
        if (f == Fault::ErrorReply) {
            // This error frame has a correct checksum; a spoilt one comes only from
            // Fault::BadChecksum.
            reply(CmdError, errorPayload(SimErrorRefused, frame.command), false);
            return;
        }
        const bool corrupt = f == Fault::BadChecksum;
        // While flashing the host's empty requests only tell that it is
        // there: answering them would bounce frames at link speed.
        if (flash && flash->active())
            return;
        switch (frame.command) {
        case CmdFlashStart:
            if (!flash)
                flash = std::make_unique<SimFlash>(SimFlashHooks{
                    [this](uint16_t command, const std::vector<uint8_t> &payload) {
                        // This hook and the next one do not lock; they rely on the flash calling
                        // them while the mutex is held.
                        reply(command, payload, false);
                    },
                    [this](const std::vector<uint8_t> &bytes) { queue(bytes, replyDelay); },
                    [this](const std::function<void()> &f) {
                        // Lets the flash's own thread work on the device's state and wakes those
                        // waiting for a change.
                        std::lock_guard lock(mutex);
                        f();
                        changed.notify_all();
                    },
                    [this] {
                        // Waits on holdMutex only, so the host can go on using the device while
                        // the flash is held. After 60 seconds the flash continues by itself.
                        std::unique_lock lock(holdMutex);
                        holdChanged.wait_for(lock, std::chrono::seconds(60), [this] { return !flashHeld; });
                    },
                });
            // The SimFlash is kept for later flashes and takes the script anew at each start.
            flash->setScript(flashScript);
            flash->start();
            flashedSinceRestart = true;
            break;
        case CmdAuthenticate:
            reply(CmdAuthenticate, {}, corrupt);
            break;
        case CmdVersion: {
            SimPayload p;
            // At most four entries of six bytes each are sent: the two default versions make 12
            // bytes.
            const size_t count = std::min<size_t>(identity.versions.size(), 4);
            for (size_t i = 0; i < count; ++i) {
                const SimVersion &v = identity.versions[i];
                // Only the first entry's product id is blanked, and each reply uses up one of the
                // count: with 2 set, the first two replies show zero and the third the real id.
                const bool starting = i == 0 && zeroProductIdLeft > 0;
                p.u16(starting ? 0 : v.productId).u8(v.variant).u8(v.major).u8(v.minor).u8(v.patch);
            }
            if (zeroProductIdLeft > 0)
                --zeroProductIdLeft;
            reply(CmdVersion, p.data(), corrupt);
            break;
        }
        case CmdSetBaud:
            answerSetBaud(frame, corrupt);
            break;
        case CmdSystemStatus:
            reply(CmdSystemStatus, SimPayload().u32(identity.systemStatus).data(), corrupt);
            break;
        case CmdSerialNumber:
            reply(CmdSerialNumber, identity.serialNumber, corrupt);
            break;
        case CmdDipConfig: {
            const SimDipConfig &dip = identity.dip;
            reply(CmdDipConfig,
                  SimPayload()
                      .u8(dip.byte1)
                      .u8(dip.byte2)
                      .u32(dip.word1)
                      .u32(dip.word2)
                      .string(dip.text)
                      .data(),
                  corrupt);
            break;
        }
        case CmdConfigDownload:
            // Result 0: the device holds no configuration file to send.
            if (!configFile || configReceiving) {
                reply(CmdConfigDownload, {0}, corrupt);
                break;
            }
            // Parked until sz produces its first output. If sz does not start, the agreement is
            // withdrawn below and a refusal goes out in its place.
            transferReply.emplace(CmdConfigDownload, std::vector<uint8_t>{1});
            startConfigTransfer({"sz", "-q", "config.ini"}, "config.ini", *configFile, [](SimPeer &) {});
            if (!configReceiving) {
                transferReply.reset();
                reply(CmdConfigDownload, {0}, corrupt);
            }
            break;
        case CmdFlashRead: {
            // Area, offset and length; the area's bytes from the offset on
            // go out by sz, at most the length asked for.
            const auto area = nvmAreas.find(frame.payload.size() >= 9 ? frame.payload[0] : 0);
            // Laid out like the agreement, with result 0 and all sizes zero.
            const std::vector<uint8_t> refused = SimPayload().u8(0).u32(0).u32(0).u32(0).data();
            if (area == nvmAreas.end() || configReceiving) {
                reply(CmdFlashRead, refused, corrupt);
                break;
            }
            const std::vector<uint8_t> &bytes = area->second;
            // Offset and length are cut to the area: of 4096 bytes, a read of 500 from offset 4000
            // sends 96, and a read from offset 5000 sends none.
            const size_t offset = std::min<size_t>(readBe32(frame.payload, 1), bytes.size());
            const size_t length = std::min<size_t>(readBe32(frame.payload, 5), bytes.size() - offset);
            const auto size = static_cast<uint32_t>(length);
            transferReply.emplace(CmdFlashRead, SimPayload().u8(1).u32(size).u32(0).u32(0).data());
            startConfigTransfer({"sz", "-q", "nvm.bin"}, "nvm.bin",
                                std::string(bytes.begin() + offset, bytes.begin() + offset + length),
                                [](SimPeer &) {});
            if (!configReceiving) {
                transferReply.reset();
                reply(CmdFlashRead, refused, corrupt);
            }
            break;
        }
        case CmdConfigUpload:
            if (configReceiving) {
                reply(CmdConfigUpload, {0}, corrupt);
                break;
            }
            // Goes out at once, unlike the agreement to a download: here the host is the sender,
            // and rz waits for it.
            reply(CmdConfigUpload, {1}, corrupt);
            startConfigTransfer({"rz", "-q"}, {}, {}, [this](SimPeer &peer) {
                // Runs after the peer has ended. The file is stored and the hook called before the
                // result frame is queued, so a host that sees the result can rely on both.
                const std::vector<uint8_t> bytes = peer.file("config");
                uploadedConfig.assign(bytes.begin(), bytes.end());
                // The device keeps what it received: the next download
                // sends it back.
                configFile = uploadedConfig;
                if (configUploadHook)
                    configUploadHook(uploadedConfig);
                reply(CmdConfigResult, {1}, false);
            });
            break;
        case CmdDebugEnable:
            // An empty payload switches the output off.
            debugOutput = !frame.payload.empty() && frame.payload[0] != 0;
            reply(CmdDebugEnable, {}, corrupt);
            break;
        case CmdDebugText:
            // Text for the device's console; never answered.
            break;
        default:
            // The DSP part gets the first try. A true result means the command was its own, even
            // when it leaves no replies.
            if (std::vector<SimMdiFrame> replies; dsp.handle(frame, replies)) {
                for (const SimMdiFrame &r : replies)
                    reply(r.command, r.payload, corrupt);
                break;
            }
            answerJob(frame, corrupt);
            break;
        }
    }

    // Last stop for a command: scripted bus replies, then the jobs, then an error for an unknown
    // command.
    void answerJob(const SimMdiFrame &frame, bool corrupt)
    {
        constexpr uint16_t udsSend = 0x650;
        constexpr uint16_t a2bSend = 0x645;
        if (jobs.busReplies && (frame.command == udsSend || frame.command == a2bSend)) {
            // Each scripted delay comes on top of the general one: with 10 ms set, replies
            // scripted at 0 and 50 ms are ready at 10 and 60 ms.
            for (const SimTimedReply &r : jobs.busReplies(frame))
                queue(simMdiEncode(r.command, r.payload, corrupt), replyDelay + Nanos(r.delay));
            return;
        }
        const auto send = [&](uint16_t command, const std::vector<uint8_t> &payload) {
            reply(command, payload, corrupt);
        };
        switch (simAnswerJob(jobs, frame, send)) {
        case SimJobOutcome::NotAJob:
            reply(CmdError, errorPayload(SimErrorUnknownCommand, frame.command), corrupt);
            break;
        case SimJobOutcome::Restart:
            // The answer still goes out at the old rate; the restarted
            // device listens at its default rate.
            restartUntil = now() + replyDelay + jobs.restartTime;
            deviceRate = kDefaultRate;
            // A restarted device starts up again, as after a power cycle.
            zeroProductIdLeft = zeroProductIdReplies;
            // The new firmware runs from this restart on.
            if (std::exchange(flashedSinceRestart, false)) {
                // An empty list leaves the versions as they were. Unless the file is kept,
                // downloads after this restart are refused until a new file is set or uploaded.
                if (!afterFlash.versions.empty())
                    identity.versions = afterFlash.versions;
                if (!afterFlash.keepConfigFile)
                    configFile.reset();
            }
            break;
        case SimJobOutcome::Answered:
            break;
        }
    }

    void answerSetBaud(const SimMdiFrame &frame, bool corrupt)
    {
        // A payload that is too short gives rate 0, which is not supported and so is refused below
        // when rates are being checked.
        const uint32_t rate = frame.payload.size() >= 4 ? readBe32(frame.payload) : 0;
        switch (baudChange) {
        case BaudChange::Silent:
            return;
        case BaudChange::Refuse:
            reply(CmdError, errorPayload(SimErrorRefused, frame.command), corrupt);
            return;
        case BaudChange::AcceptNewRate:
            // Asking for the rate already in use is refused as well.
            if (rate == deviceRate || !supportedRate(rate)) {
                reply(CmdError, errorPayload(SimErrorRefused, frame.command), corrupt);
                return;
            }
            // queue() stamps the agreement with the rate of this moment. The host must stay at the
            // old rate until the agreement has arrived, or it receives it garbled.
            reply(CmdSetBaud, {1}, corrupt);
            // Only after the agreement, which still goes out at the old rate.
            deviceRate = rate;
            return;
        }
    }

    // Requests are logged with their code in the command field. Of the faults only Silent has an
    // effect here.
    void handleLw(uint8_t code, const std::vector<uint8_t> &payload)
    {
        frames.push_back({ReceivedFrame::Kind::Lw, hostRate, code, payload});
        if (faultFor(code) == Fault::Silent)
            return;
        switch (code) {
        case 'u':
            // A handshake with any other word gets no answer. The answer's value goes out least
            // significant byte first.
            if (payload.size() == 4 && readLe32(payload) == LW_HANDSHAKE_REQUEST) {
                const uint32_t a = loader.lwHandshakeAnswer();
                queue({'U', uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)}, replyDelay);
            }
            break;
        case 'i': {
            SimVersion v;
            // Takes the second version, or the only one: with one entry the index is 0, with two
            // or more it is 1. Without entries a default SimVersion is sent.
            if (!identity.versions.empty())
                v = identity.versions[std::min<size_t>(identity.versions.size(), 2) - 1];
            queue({'I', 0, uint8_t(v.productId), uint8_t(v.productId >> 8), v.major, v.minor, v.patch},
                  replyDelay);
            break;
        }
        case 'x':
            queue({'X'}, replyDelay);
            break;
        default:
            // Synchronisation is not answered; the loader's requests are.
            loader.lwRequest(code, payload);
            break;
        }
    }
};

SimulatedDevice::SimulatedDevice(Clock clock)
    : d(std::make_unique<Private>(this, clock))
{
    // The thread holds a plain pointer to the private part, so it must have ended before d is
    // destroyed; the destructor sees to that.
    d->thread = std::thread([p = d.get()] { p->run(); });
    vn::platform::setThreadName(d->thread.native_handle(), "simdevice");
}

SimulatedDevice::~SimulatedDevice()
{
    stopThread();
}

// May be called again after the thread has ended. Do not call it from the event handler: that runs
// on the worker, which cannot join itself.
void SimulatedDevice::stopThread()
{
    {
        // Set under the lock, so the worker cannot check the flag, miss the notification and then
        // sleep on.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->changed.notify_all();
    if (d->thread.joinable())
        d->thread.join();
}

bool SimulatedDevice::setBaudRate(uint32_t rate)
{
    // Also decides about bytes still under way to the host, which are compared with this rate when
    // they arrive.
    std::lock_guard lock(d->mutex);
    d->hostRate = rate;
    return true;
}

uint32_t SimulatedDevice::baudRate() const
{
    std::lock_guard lock(d->mutex);
    return d->hostRate;
}

bool SimulatedDevice::open()
{
    {
        std::lock_guard lock(d->mutex);
        // Drops what arrived before the opening. Bytes still in pending are kept and arrive later.
        d->received.clear();
    }
    return IODevice::open();
}

uint32_t SimulatedDevice::bytesAvailable() const
{
    std::lock_guard lock(d->mutex);
    // Releases due bytes first, so a host that only polls does not depend on the worker having
    // woken up.
    d->releaseDue();
    return static_cast<uint32_t>(d->received.size());
}

uint32_t SimulatedDevice::read(uint8_t *dest, uint32_t max)
{
    std::lock_guard lock(d->mutex);
    d->releaseDue();
    const auto count = static_cast<uint32_t>(std::min<size_t>(max, d->received.size()));
    std::copy_n(d->received.begin(), count, dest);
    d->received.erase(d->received.begin(), d->received.begin() + count);
    return count;
}

uint32_t SimulatedDevice::writeSpace() const
{
    return isOpen() ? kWriteRoom : 0;
}

uint32_t SimulatedDevice::write(const uint8_t *bytes, uint32_t count)
{
    if (!isOpen() || bytes == nullptr || count == 0)
        return 0;
    std::lock_guard lock(d->mutex);
    // Logs the bytes as the host wrote them, before any garbling or dropping, and with real time
    // even under the manual clock.
    d->wire.push_back(
        {d->hostRate, std::vector<uint8_t>(bytes, bytes + count), std::chrono::steady_clock::now()});
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        // The device's rate may change within one write (an accepted baud change).
        if (d->hostRate != d->deviceRate) {
            if (d->mismatch == RateMismatch::Drop)
                continue;
            byte = garble(byte);
        }
        d->arrive(byte);
    }
    // The worker may be asleep without a deadline and must now take inbound bytes into account.
    d->changed.notify_all();
    // Reports all bytes as written, even those the mismatch dropped, as the sender on a real line
    // would not notice.
    return count;
}

// Stays at 0 without a host byte rate limit, because write() then delivers the bytes itself.
uint32_t SimulatedDevice::unsentBytes() const
{
    std::lock_guard lock(d->mutex);
    d->releaseDue();
    return static_cast<uint32_t>(d->inbound.size());
}

void SimulatedDevice::cutHostLine()
{
    std::lock_guard lock(d->mutex);
    // Bytes whose time has come still reach the device; only those under way are lost.
    d->releaseDue();
    d->inbound.clear();
}

void SimulatedDevice::reset()
{
    {
        std::lock_guard lock(d->mutex);
        d->restoreDefaults();
    }
    d->changed.notify_all();
}

void SimulatedDevice::powerCycle()
{
    {
        std::lock_guard lock(d->mutex);
        d->powerUp();
    }
    d->changed.notify_all();
}

void SimulatedDevice::setZeroProductIdReplies(uint32_t count)
{
    std::lock_guard lock(d->mutex);
    // Takes effect at once and again after each later power-up or restart.
    d->zeroProductIdReplies = d->zeroProductIdLeft = count;
}

void SimulatedDevice::setConfigFile(const std::string &text)
{
    std::lock_guard lock(d->mutex);
    d->configFile = text;
}

std::string SimulatedDevice::uploadedConfigFile() const
{
    std::lock_guard lock(d->mutex);
    return d->uploadedConfig;
}

void SimulatedDevice::setIdentity(const SimIdentity &identity)
{
    std::lock_guard lock(d->mutex);
    d->identity = identity;
}

SimIdentity SimulatedDevice::identity() const
{
    std::lock_guard lock(d->mutex);
    return d->identity;
}

void SimulatedDevice::setProtocol(Protocol protocol)
{
    std::lock_guard lock(d->mutex);
    d->protocol = protocol;
    // A request half read in the old protocol must not be completed by bytes of the new one.
    d->mdiParser.reset();
    d->lwParser.reset();
}

void SimulatedDevice::setDeviceBaudRate(uint32_t rate)
{
    std::lock_guard lock(d->mutex);
    // Output already queued keeps the rate it was stamped with.
    d->deviceRate = rate;
}

uint32_t SimulatedDevice::deviceBaudRate() const
{
    std::lock_guard lock(d->mutex);
    return d->deviceRate;
}

void SimulatedDevice::setRateMismatch(RateMismatch mode)
{
    std::lock_guard lock(d->mutex);
    d->mismatch = mode;
}

void SimulatedDevice::setBaudChange(BaudChange mode)
{
    std::lock_guard lock(d->mutex);
    d->baudChange = mode;
}

void SimulatedDevice::setReplyDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(d->mutex);
    // Applies to answers queued from now on; what the send methods put out on the device's own
    // account has no such delay.
    d->replyDelay = delay;
}

void SimulatedDevice::setByteRateLimit(uint32_t bytesPerSecond)
{
    std::lock_guard lock(d->mutex);
    // Time per byte in whole nanoseconds, rounded down: 11520 bytes per second give 86805 ns. Zero
    // stands for no limit and avoids the division.
    d->byteTime = bytesPerSecond == 0 ? Nanos{0} : Nanos{std::chrono::seconds{1}} / bytesPerSecond;
    d->changed.notify_all();
}

void SimulatedDevice::setHostByteRateLimit(uint32_t bytesPerSecond)
{
    std::lock_guard lock(d->mutex);
    d->inByteTime = bytesPerSecond == 0 ? Nanos{0} : Nanos{std::chrono::seconds{1}} / bytesPerSecond;
    // The worker may be waiting for a time that no longer holds.
    d->changed.notify_all();
}

void SimulatedDevice::setFault(Fault fault)
{
    std::lock_guard lock(d->mutex);
    d->fault = fault;
}

void SimulatedDevice::setCommandFault(uint16_t command, Fault fault)
{
    std::lock_guard lock(d->mutex);
    d->commandFaults[command] = fault;
}

void SimulatedDevice::configureJobs(const std::function<void(SimMdiJobs &)> &change)
{
    std::lock_guard lock(d->mutex);
    // The callback runs with the mutex held, so it must not call the device's own locking methods.
    change(d->jobs);
}

SimMdiJobs SimulatedDevice::jobs() const
{
    std::lock_guard lock(d->mutex);
    return d->jobs;
}

void SimulatedDevice::setFlashScript(const SimFlashScript &script)
{
    std::lock_guard lock(d->mutex);
    d->flashScript = script;
}

void SimulatedDevice::setAfterFlash(const SimAfterFlash &after)
{
    std::lock_guard lock(d->mutex);
    d->afterFlash = after;
}

void SimulatedDevice::setNvmArea(int area, const std::vector<uint8_t> &bytes)
{
    std::lock_guard lock(d->mutex);
    d->nvmAreas[area] = bytes;
}

std::vector<uint8_t> SimulatedDevice::nvmArea(int area) const
{
    std::lock_guard lock(d->mutex);
    const auto it = d->nvmAreas.find(area);
    return it == d->nvmAreas.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint8_t> simNvmAreaBytes(int area, size_t size)
{
    // A sequence that differs per area and never repeats within 64 KiB.
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(area + 1);
    for (uint8_t &b : bytes) {
        // Wraps at 32 bits by design. The top byte is taken because the low bits of such a
        // sequence repeat after a short period.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

void SimulatedDevice::setFlashHeld(bool held)
{
    {
        // Uses holdMutex, the one the waiting flash sleeps on; changing the flag under it keeps
        // the notification from being missed.
        std::lock_guard lock(d->holdMutex);
        d->flashHeld = held;
    }
    d->holdChanged.notify_all();
}

std::vector<uint8_t> SimulatedDevice::flashedImage() const
{
    std::lock_guard lock(d->mutex);
    // Empty before the first flash.
    return d->flash ? d->flash->image() : std::vector<uint8_t>{};
}

bool SimulatedDevice::debugOutputEnabled() const
{
    std::lock_guard lock(d->mutex);
    return d->debugOutput;
}

void SimulatedDevice::withLoaderModes(const std::function<void(SimLoaderModes &)> &f)
{
    std::lock_guard lock(d->mutex);
    // Runs with the mutex held, as the loader's hooks require; f must not call locking methods of
    // the device.
    f(d->loader);
}

void SimulatedDevice::setDspSettings(const VnpDspSettings &block)
{
    std::lock_guard lock(d->mutex);
    d->dsp.block() = block;
}

std::unique_ptr<VnpDspSettings> SimulatedDevice::dspSettings() const
{
    std::lock_guard lock(d->mutex);
    return std::make_unique<VnpDspSettings>(d->dsp.block());
}

void SimulatedDevice::setDspReplyHook(SimDspReplyHook hook)
{
    std::lock_guard lock(d->mutex);
    d->dsp.setReplyHook(std::move(hook));
}

// Sends a frame the host did not ask for. It skips the reply delay but still obeys the byte rate
// limit.
void SimulatedDevice::sendFrame(uint16_t command, const std::vector<uint8_t> &payload)
{
    std::lock_guard lock(d->mutex);
    d->queue(simMdiEncode(command, payload), Nanos{0});
}

void SimulatedDevice::sendRawBytes(const std::vector<uint8_t> &bytes)
{
    std::lock_guard lock(d->mutex);
    d->queue(bytes, Nanos{0});
}

void SimulatedDevice::sendSystemStatus(uint32_t status)
{
    {
        // The lock ends with this block because sendFrame() takes the mutex again, and a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(d->mutex);
        d->identity.systemStatus = status;
    }
    sendFrame(CmdSystemStatus, SimPayload().u32(status).data());
}

bool SimulatedDevice::sendDebugText(std::string_view text)
{
    std::lock_guard lock(d->mutex);
    // Checked and queued under one lock, so the host cannot switch the output off in between.
    if (!d->debugOutput)
        return false;
    d->queue(simMdiEncode(CmdDebugText, std::vector<uint8_t>(text.begin(), text.end())), Nanos{0});
    return true;
}

void SimulatedDevice::sendCanFrame(const SimCanFrame &frame)
{
    sendFrame(CmdCanFrame, SimPayload()
                               .u32(frame.lead)
                               .u16(frame.flags)
                               .u8(frame.firstByte)
                               .u32(frame.identifier)
                               .bytes(frame.data)
                               .data());
}

void SimulatedDevice::sendMostMessage(uint8_t subtype, const SimMostMessage &message)
{
    // The frame holds the length in one byte, so longer data is cut: of 300 bytes, 255 are sent.
    const size_t length = std::min<size_t>(message.data.size(), 255);
    SimPayload p;
    p.u8(subtype).u16(message.address).u8(message.functionBlock).u8(message.instance).u16(message.function);
    p.u8(message.operation).u8(message.spare).u8(static_cast<uint8_t>(length));
    p.bytes(std::vector<uint8_t>(message.data.begin(),
                                 message.data.begin() + static_cast<std::ptrdiff_t>(length)));
    sendFrame(CmdMost, p.data());
}

void SimulatedDevice::sendMostEvent(uint8_t subtype, const std::vector<uint8_t> &values)
{
    sendFrame(CmdMost, SimPayload().u8(subtype).bytes(values).data());
}

void SimulatedDevice::sendA2bMessage(const SimA2bMessage &message)
{
    // Subtype 0 marks a message, with its length in two bytes.
    sendFrame(CmdA2b, SimPayload()
                          .u8(0)
                          .u16(message.targetNode)
                          .u8(message.functionBlock)
                          .u16(static_cast<uint16_t>(message.data.size()))
                          .bytes(message.data)
                          .data());
}

void SimulatedDevice::sendA2bEvent(uint8_t subtype, const std::vector<uint8_t> &values)
{
    sendFrame(CmdA2b, SimPayload().u8(subtype).bytes(values).data());
}

void SimulatedDevice::sendUdsMessage(uint8_t serviceId, const std::vector<uint8_t> &data)
{
    sendFrame(CmdUds, SimPayload().u8(serviceId).bytes(data).data());
}

void SimulatedDevice::sendDspFeatureParams(bool valid, uint8_t value, const std::vector<uint16_t> &params)
{
    SimPayload p;
    // An invalid answer is this single zero byte. A valid one with two parameters has 1 + 1 + 2 *
    // 2 = 6 bytes.
    p.u8(valid ? 1 : 0);
    if (valid) {
        p.u8(value);
        for (const uint16_t param : params)
            p.u16(param);
    }
    sendFrame(CmdDspFeatureParams, p.data());
}

void SimulatedDevice::sendProfileChange(uint8_t profile)
{
    sendFrame(CmdProfile, {3, profile});
}

void SimulatedDevice::sendReport720(uint16_t value)
{
    sendFrame(CmdReport720, SimPayload().u16(value).data());
}

std::vector<SimulatedDevice::ReceivedFrame> SimulatedDevice::receivedFrames() const
{
    std::lock_guard lock(d->mutex);
    return d->frames;
}

std::vector<SimulatedDevice::WireChunk> SimulatedDevice::wireLog() const
{
    std::lock_guard lock(d->mutex);
    return d->wire;
}

uint32_t SimulatedDevice::checksumErrors() const
{
    std::lock_guard lock(d->mutex);
    return d->mdiParser.checksumErrors();
}

void SimulatedDevice::clearLogs()
{
    std::lock_guard lock(d->mutex);
    // The count of checksum errors is not part of the logs and stays.
    d->frames.clear();
    d->wire.clear();
}

bool SimulatedDevice::waitForFrames(const std::function<bool(const std::vector<ReceivedFrame> &)> &predicate,
                                    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    // The predicate runs with the mutex held, at the start and after each change, so it must not
    // call the device. The timeout is real time with either clock.
    return d->changed.wait_for(lock, timeout, [&] { return predicate(d->frames); });
}

bool SimulatedDevice::waitForBytes(uint32_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [&] {
        // Releases due bytes at each check. The bytes stay in received for read(), and any left
        // unread from before count as well.
        d->releaseDue();
        return d->received.size() >= count;
    });
}

void SimulatedDevice::advanceTime(std::chrono::milliseconds step)
{
    std::lock_guard lock(d->mutex);
    d->manualTime += step;
    // Releases on the caller's thread, so the bytes can be read when this returns; the event
    // follows from the worker. With the steady clock the step changes nothing, as now() ignores
    // it.
    d->releaseDue();
    d->changed.notify_all();
}

void SimulatedDevice::setConfigUploadHook(std::function<void(const std::string &)> hook)
{
    std::lock_guard lock(d->mutex);
    d->configUploadHook = std::move(hook);
}

} // namespace vn::test
