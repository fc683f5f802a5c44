#pragma once

// The simulated device's loader side: the LW flash requests (restart, erase,
// program, verify, finalise, debug text), the boot loader's text console with
// its UART upload, and WIZARD frames. It encodes and decodes with its own
// small code, as the rest of the simulated device does. The device owns one
// and calls it with its lock held; tests reach it through
// SimulatedDevice::withLoaderModes.

#include "simulated_device.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vn::test {

// WIZARD frames as the device sees them: FF 55, a length (one byte, or 00 and
// two bytes big-endian above 255), type, command (two bytes for type 4),
// payload and a checksum byte that makes every byte after 55 add up to 0.
struct SimWizardFrame
{
    uint8_t type = 0;
    uint16_t command = 0;
    std::vector<uint8_t> payload;
};
std::vector<uint8_t> simWizardEncode(const SimWizardFrame &frame);

// What the loader modes need of the device around them.
struct SimLoaderHost
{
    // Output to the host, at the device's rate, after its reply delay.
    std::function<void(std::vector<uint8_t>)> reply;
    // Takes effect for the bytes that follow.
    std::function<void(uint32_t)> setDeviceRate;
    std::function<void(SimulatedDevice::Protocol)> setProtocol;
    std::function<SimIdentity()> identity;
};

class SimLoaderModes
{
public:
    explicit SimLoaderModes(SimLoaderHost host);

    // Back to the defaults below; forgets what was flashed and uploaded.
    void reset();

    // The device side, called by the device.
    // An LW request other than synchronisation, handshake, version and reset.
    void lwRequest(uint8_t code, const std::vector<uint8_t> &payload);
    // One byte received while the device speaks BOOTS or WIZARD.
    void bootsInput(uint8_t byte);
    void wizardInput(uint8_t byte);

    // LW. The answer to the handshake request (the family's by default).
    uint32_t lwHandshakeAnswer() const { return m_lwAnswer; }
    void setLwHandshakeAnswer(uint32_t answer) { m_lwAnswer = answer; }
    // Forces the status byte of the reply to "r", "e", "p", "v" or "f"
    // (normally 1, and for "v" 1 or -1 as the CRC matches).
    void setLwStatus(uint8_t requestCode, int8_t status) { m_lwStatus[requestCode] = status; }
    // The image as programmed: every block at its number times 64.
    const std::vector<uint8_t> &lwFlash() const { return m_lwFlash; }
    uint32_t lwEraseSize() const { return m_lwEraseSize; }
    // The texts of the "d" requests, in order.
    const std::vector<std::string> &lwDebugTexts() const { return m_lwDebugTexts; }

    // BOOTS. "version" reports the boot-loader record of the identity.
    // The upload after "flash -uart" ends after this many bytes; the loader
    // then sends the completion lines.
    void setBootsUploadSize(uint32_t size) { m_bootsUploadSize = size; }
    // Default: OPENING, MD5 CHECK, PROGRAMMING, PROGRESS 50, PROGRESS 100, OK.
    void setBootsCompletion(const std::vector<std::string> &lines) { m_bootsCompletion = lines; }
    const std::vector<uint8_t> &bootsUpload() const { return m_bootsUpload; }
    // Command lines received, without their line ends.
    const std::vector<std::string> &bootsCommands() const { return m_bootsCommands; }

    // WIZARD. Version requests answer with the identity's application (05),
    // boot-loader (06) and third (07) records; the switch to MDI is
    // acknowledged and the device then speaks MDI; the switch to the boot
    // loader is not answered and the device then speaks BOOTS.
    void setWizardAcknowledgesSwitch(bool ack) { m_wizardAck = ack; }
    const std::vector<SimWizardFrame> &wizardFrames() const { return m_wizardFrames; }

private:
    void lwReply(uint8_t code, int8_t status);
    void bootsLine(const std::string &line);
    void bootsText(const std::string &text);
    void wizardFrame(const SimWizardFrame &frame);
    void wizardVersion(size_t record);

    SimLoaderHost m_host;

    uint32_t m_lwAnswer = 0;
    std::map<uint8_t, int8_t> m_lwStatus;
    std::vector<uint8_t> m_lwFlash;
    uint32_t m_lwEraseSize = 0;
    std::vector<std::string> m_lwDebugTexts;

    std::string m_bootsLine;
    bool m_bootsUploading = false;
    uint32_t m_bootsUploadSize = 0;
    std::vector<std::string> m_bootsCompletion;
    std::vector<uint8_t> m_bootsUpload;
    std::vector<std::string> m_bootsCommands;

    // The WIZARD frame being cut out of the stream.
    enum class WizardState { Start, Second, Length, LongHigh, LongLow, Body, Checksum };
    WizardState m_wizardState = WizardState::Start;
    uint32_t m_wizardLength = 0;
    uint8_t m_wizardSum = 0;
    std::vector<uint8_t> m_wizardBody; // type, command and payload
    bool m_wizardAck = true;
    std::vector<SimWizardFrame> m_wizardFrames;
};

} // namespace vn::test
