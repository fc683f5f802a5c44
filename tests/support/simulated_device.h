#pragma once

// The simulated device: the far end of the USB link, for tests. It answers
// link probing (MDI authentication at its own baud rate, or the LW
// synchronisation and handshake), the MDI entry sequence (baud change,
// versions, serial number, DIP configuration, configuration sync, debug
// output, system status) and pings, and sends unsolicited reports on demand.
// Its loader side (sim_loader_modes.h) answers the LW flash requests, the
// boot loader's text console and WIZARD frames.
// It can be told to misbehave: fall silent, refuse, corrupt checksums, answer
// late or slowly, and it garbles or drops what arrives at the wrong baud rate.
//
// Tests attach it to the protocol client as a vn::IODevice (write() hands
// bytes to the device, read() takes its replies), or load it behind the FTDI
// driver table (simdevice_driver.h).
//
// Threading: every operation may be called from any thread. Requests are
// answered inside write(), so a reply without delay or rate limit can be read
// as soon as write() returns; delayed and rate-limited bytes are released
// against the device's clock whenever the host reads and by a small internal
// thread, which also emits the DataArrived event when new bytes have become
// readable. With Clock::Manual time stands still until advanceTime(), which
// makes delays and rate limits exact in tests.

#include "protocol/io_device.h"
#include "sim_dsp.h"
#include "sim_flash.h"
#include "sim_mdi_jobs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vn::test {

class SimLoaderModes;

// MDI commands the device knows.
enum SimCommand : uint16_t {
    CmdAuthenticate = 0x000,
    CmdVersion = 0x001,
    CmdSetBaud = 0x002,
    CmdSystemStatus = 0x012,
    CmdSerialNumber = 0x020,
    CmdDipConfig = 0x025,
    CmdFlashStart = 0x201,
    CmdFlashRead = 0x202,
    CmdConfigResult = 0x280,
    CmdConfigUpload = 0x281,
    CmdConfigDownload = 0x282,
    CmdDebugEnable = 0x400,
    CmdDebugText = 0x401,
    CmdCanFrame = 0x615,
    CmdMost = 0x621,
    CmdA2b = 0x646,
    CmdUds = 0x651,
    CmdDspFeatureParams = 0x70E,
    CmdProfile = 0x716,
    CmdReport720 = 0x720,
    CmdError = 0xFFF,
};

// First u16 of the device's error reply (0xFFF), followed by the refused
// command as a u16. (Code 2 is left out: a factory reset reads it as success.)
enum SimErrorCode : uint16_t {
    SimErrorRefused = 1,
    SimErrorUnknownCommand = 3,
};

// One 6-byte version record of the 0x001 reply.
struct SimVersion
{
    uint16_t productId = 0;
    uint8_t variant = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
};

// The 0x025 reply: u8, u8, u32, u32 and a NUL-terminated text.
struct SimDipConfig
{
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    std::string text;
};

struct SimIdentity
{
    // The 0x001 reply's records in order: boot loader (its product id is the
    // device's), application, first and second module. At most four are sent.
    // An LW device reports the application record (or the first) to "i".
    std::vector<SimVersion> versions;
    std::vector<uint8_t> serialNumber;
    SimDipConfig dip;
    uint32_t systemStatus = 0;
    // What the driver library reports when it enumerates the device.
    std::string usbSerialNumber;
    std::string usbDescription;
};

// Product 0x0A21, boot loader 1.2.0, application 3.14.2, serial 12 34 56 78,
// USB serial "TV000001".
SimIdentity simDefaultIdentity();

// Unsolicited 0x615: a CAN frame as the device reports it.
struct SimCanFrame
{
    uint32_t lead = 0;     // leading 32-bit field
    uint16_t flags = 0;    // the frame's flags
    uint8_t firstByte = 0; // the frame record's first byte
    uint32_t identifier = 0;
    std::vector<uint8_t> data;
};

// Unsolicited 0x621, subtypes 0 (received) and 1 (sent): a MOST message.
struct SimMostMessage
{
    uint16_t address = 0;
    uint8_t functionBlock = 0;
    uint8_t instance = 0;
    uint16_t function = 0;
    uint8_t operation = 0;
    uint8_t spare = 0;
    std::vector<uint8_t> data; // at most 255 bytes are sent (one length byte)
};

// Unsolicited 0x646, subtype 0: an A2B message.
struct SimA2bMessage
{
    uint16_t targetNode = 0;
    uint8_t functionBlock = 0;
    std::vector<uint8_t> data;
};

// What the first restart after a flash brings: the device does not parse
// the images it receives, so the test names the new firmware's versions.
struct SimAfterFlash
{
    std::vector<SimVersion> versions; // empty: the versions stay
    bool keepConfigFile = true;
};

// The known content of a flash area: the same bytes for the same area and
// size in every run.
std::vector<uint8_t> simNvmAreaBytes(int area, size_t size);

class SimulatedDevice : public IODevice
{
public:
    enum class Protocol { Mdi, Lw, Boots, Wizard };
    // What happens to bytes that arrive at a baud rate other than the
    // receiver's: dropped, or replaced one for one by bytes from 0x80-0xBF
    // except 0xAA, so that garbage never starts an MDI frame nor reads as an LW
    // code (probing tests stay deterministic).
    enum class RateMismatch { Drop, Garble };
    // Answer to the baud change 0x002. AcceptNewRate agrees to a supported
    // rate it does not yet run at (reply 0x002 [1]; the device then switches)
    // and refuses (0xFFF) a request for the rate it already runs at: the
    // engine repeats the request after re-authenticating at the new rate and
    // moves on only when refused. Refuse answers 0xFFF at once; Silent never
    // answers.
    enum class BaudChange { AcceptNewRate, Refuse, Silent };
    // Applied to replies (not to unsolicited messages sent on demand).
    // ErrorReply and BadChecksum concern MDI only; Silent also silences LW.
    enum class Fault { None, Silent, ErrorReply, BadChecksum };
    enum class Clock { Steady, Manual };

    struct ReceivedFrame
    {
        // Mdi: command and payload of a frame; Lw: the request code and its
        // payload; Abort: the 18-byte transfer abort sequence.
        enum class Kind { Mdi, Lw, Abort };
        Kind kind = Kind::Mdi;
        uint32_t rate = 0; // the host's baud rate when it arrived
        uint16_t command = 0;
        std::vector<uint8_t> payload;
    };

    // Everything the host wrote, one entry per write() call, whatever its rate.
    struct WireChunk
    {
        uint32_t rate = 0;
        std::vector<uint8_t> bytes;
        // When the host wrote it, on the steady clock.
        std::chrono::steady_clock::time_point at{};
    };

    explicit SimulatedDevice(Clock clock = Clock::Steady);
    ~SimulatedDevice() override;

    // Ends the device's thread, which calls the device's virtual functions
    // (its events, and the host's reads from them). A subclass that overrides
    // any calls it first in its own destructor: once that has run, the
    // thread would call into a half-destroyed object. Calling it again does
    // nothing.
    void stopThread();

    // Host side. The host's rate starts at 115200; bytes pass only while it
    // equals the device's rate.
    bool setBaudRate(uint32_t rate) override;
    uint32_t baudRate() const override;
    // Discards bytes not yet read, as a port purge does.
    bool open() override;
    uint32_t bytesAvailable() const override;
    uint32_t read(uint8_t *dest, uint32_t max) override;
    uint32_t writeSpace() const override;
    uint32_t write(const uint8_t *bytes, uint32_t count) override;
    // Bytes from the host still on the line under the host byte-rate limit.
    uint32_t unsentBytes() const override;
    // The cable is pulled: what is still on the line from the host never
    // arrives.
    void cutHostLine();

    // Restores every setting below, the device rate (115200) and the default
    // identity, clears the logs and drops bytes on their way to the host.
    void reset();
    // As after a power cut: the link restarts at 115200 with nothing on its
    // way in either direction and no transfer running; settings, identity,
    // logs and the configuration file stay.
    void powerCycle();
    // The first count replies to the version request 0x001 after a reset or
    // power cycle report product id 0 (a device still starting up).
    void setZeroProductIdReplies(uint32_t count);
    // The device's configuration file: sent by ZMODEM (lrzsz's sz) on the
    // download request 0x282, which is answered 0 while there is none.
    void setConfigFile(const std::string &text);
    // What the last configuration upload (0x281, received by lrzsz's rz)
    // stored, which is also the device's file from then on; the device then
    // reports 0x280 [1].
    std::string uploadedConfigFile() const;
    // Called with what a configuration upload stored, as it is stored, before
    // the device answers; with the device locked: it must not call the device.
    void setConfigUploadHook(std::function<void(const std::string &)> hook);
    void setIdentity(const SimIdentity &identity);
    SimIdentity identity() const;
    void setProtocol(Protocol protocol);
    void setDeviceBaudRate(uint32_t rate);
    uint32_t deviceBaudRate() const;
    void setRateMismatch(RateMismatch mode);
    void setBaudChange(BaudChange mode);
    void setReplyDelay(std::chrono::milliseconds delay);
    // Bytes per second toward the host; 0 for no limit.
    void setByteRateLimit(uint32_t bytesPerSecond);
    // Bytes per second from the host; 0 for none (requests are then answered
    // inside write()).
    void setHostByteRateLimit(uint32_t bytesPerSecond);
    void setFault(Fault fault);
    // Overrides the general fault for one MDI command (LW request code).
    void setCommandFault(uint16_t command, Fault fault);
    // What the device holds for the one-request jobs, changed under the
    // device's lock; jobs() returns a copy.
    void configureJobs(const std::function<void(SimMdiJobs &)> &change);
    SimMdiJobs jobs() const;
    // What the device reports around a firmware flash (sim_flash.h), and the
    // image its receiver stored (empty before a flash).
    void setFlashScript(const SimFlashScript &script);
    std::vector<uint8_t> flashedImage() const;
    void setAfterFlash(const SimAfterFlash &after);
    // While held, a flash whose image has arrived reports its end (and the
    // restart that follows) only once released, or after 60 s: a test sees
    // the update in progress however busy the machine is.
    void setFlashHeld(bool held);
    // The flash areas 1 to 3 that the flash read 0x202 sends by ZMODEM
    // (lrzsz's sz), from the asked offset and at most the asked length; the
    // reply's first value is the size sent. reset() gives each area the
    // 4096 bytes simNvmAreaBytes(area, 4096); other areas are refused.
    void setNvmArea(int area, const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> nvmArea(int area) const;
    // The flag of the last 0x400 request.
    bool debugOutputEnabled() const;
    // Settings and records of the loader side. The function runs with the
    // device locked: it must not call the device.
    void withLoaderModes(const std::function<void(SimLoaderModes &)> &f);
    // The DSP settings block the device answers from and writes into (its
    // `version` chooses the wire forms); reset() restores sim_dsp.h's default.
    void setDspSettings(const VnpDspSettings &block);
    std::unique_ptr<VnpDspSettings> dspSettings() const;
    void setDspReplyHook(SimDspReplyHook hook);

    // Unsolicited messages, framed at the device's current rate.
    void sendFrame(uint16_t command, const std::vector<uint8_t> &payload);
    void sendRawBytes(const std::vector<uint8_t> &bytes);
    // 0x012; also becomes the status the device reports.
    void sendSystemStatus(uint32_t status);
    // 0x401: the text bytes as they stand, sent only while the last 0x400
    // request switched debug output on, as a device's console does. True
    // when sent.
    bool sendDebugText(std::string_view text);
    // 0x615: lead, flags, first byte, identifier, data.
    void sendCanFrame(const SimCanFrame &frame);
    // 0x621 subtypes 0 and 1.
    void sendMostMessage(uint8_t subtype, const SimMostMessage &message);
    // 0x621 other subtypes: the subtype byte, then the values (3, 4: one byte;
    // 5: two bytes; 2, 6, 7, 8: none).
    void sendMostEvent(uint8_t subtype, const std::vector<uint8_t> &values);
    // 0x646 subtype 0.
    void sendA2bMessage(const SimA2bMessage &message);
    // 0x646 other subtypes: the subtype byte, then the value bytes (3: two
    // bytes; 4: a byte and a big-endian u16; 5: a big-endian u16; 1, 2: none).
    void sendA2bEvent(uint8_t subtype, const std::vector<uint8_t> &values);
    // 0x651: service id, then the data.
    void sendUdsMessage(uint8_t serviceId, const std::vector<uint8_t> &data);
    // 0x70E: the valid flag; when valid, a byte and the 16-bit parameters.
    void sendDspFeatureParams(bool valid, uint8_t value, const std::vector<uint16_t> &params);
    // 0x716 [3, profile].
    void sendProfileChange(uint8_t profile);
    // 0x720: one 16-bit value.
    void sendReport720(uint16_t value);

    std::vector<ReceivedFrame> receivedFrames() const;
    std::vector<WireChunk> wireLog() const;
    // MDI frames the device dropped for a bad checksum.
    uint32_t checksumErrors() const;
    void clearLogs();
    // Waits until the predicate holds for the frame log; false on time-out.
    // The predicate runs with the device locked: it must not call the device.
    bool waitForFrames(const std::function<bool(const std::vector<ReceivedFrame> &)> &predicate,
                       std::chrono::milliseconds timeout) const;
    // Waits until at least count bytes can be read; false on time-out.
    bool waitForBytes(uint32_t count, std::chrono::milliseconds timeout) const;

    // Clock::Manual only: moves the device's time on.
    void advanceTime(std::chrono::milliseconds step);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace vn::test
