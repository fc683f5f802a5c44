#pragma once

// The simulated device's firmware flash. On the start request 0x201 the
// device agrees, reports its first progress message and receives the image
// "update" by ZMODEM; its side of that transfer is lrzsz's rz, spawned in a
// fresh folder, with the bytes of the link forwarded to it and its output
// forwarded to the host. When rz is done (the host ends the send with the
// abort sequence) the device reports the rest of its progress script. Until
// the last progress message the flash is active: the host's empty requests
// 0x000 are logged but not answered.
//
// Threading: every call but the destructor runs with the device locked; a
// reader thread forwards rz's output and runs the end of the transfer
// through the `locked` hook, which takes the device's lock.

#include "sim_peer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vn::test {

struct SimFlashScript
{
    uint8_t startResult = 1; // the 0x201 reply
    // Kind 1 (upload mode) instead of kind 0 before the transfer.
    bool uploadMode = false;
    // Progress messages (kind, value) after the transfer; the last one ends
    // the flash.
    std::vector<std::pair<uint16_t, uint32_t>> afterUpload = {{6, 1000}, {7, 500}, {4, 0}, {7, 1000}, {8, 0}};
};

struct SimFlashHooks
{
    std::function<void(uint16_t command, const std::vector<uint8_t> &payload)> sendFrame;
    std::function<void(const std::vector<uint8_t> &bytes)> sendRaw;
    std::function<void(const std::function<void()> &)> locked;
    // Called on rz's reader thread once rz has ended, before the device's
    // lock is taken for the end of the flash; it may wait (a test holding the
    // flash open). Optional.
    std::function<void()> beforeFinish;
};

class SimFlash
{
public:
    explicit SimFlash(SimFlashHooks hooks);
    SimFlash(const SimFlash &) = delete;
    SimFlash &operator=(const SimFlash &) = delete;

    void setScript(const SimFlashScript &script) { m_script = script; }
    // Answers 0x201 and starts the transfer with a fresh rz; false when one
    // still runs or rz cannot run.
    bool start();
    // The flash runs: from 0x201 to the last progress message.
    bool active() const { return m_active; }
    // Link bytes go to rz.
    bool receiving() const { return m_receiving; }
    void input(uint8_t byte);
    // The host's abort sequence ended the transfer: rz's input closes, so
    // that it stops at once instead of waiting for the sender's "OO".
    void endOfInput();
    // The image as the last rz stored it (empty before a transfer and after
    // forgetImage).
    std::vector<uint8_t> image() const;
    void forgetImage() { m_hasImage = false; }

private:
    void finish();

    SimFlashHooks m_hooks;
    SimFlashScript m_script;
    bool m_active = false;
    bool m_receiving = false;
    bool m_hasImage = false;
    // Last: their reader threads use the fields above. One rz per flash; the
    // finished ones stay until the device goes, because a reader thread may
    // still be on its way out when the next flash starts.
    std::vector<std::unique_ptr<SimPeer>> m_peers;
};

} // namespace vn::test
