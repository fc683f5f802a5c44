/*
 * Receives a firmware image through an rz process started afresh for each flash. start() answers
 * the host and opens the transfer, input() and endOfInput() feed the newest rz, and the callback
 * for its end runs finish(), which sends the scripted progress and closes the flash. rz's
 * callbacks go through the locked hook because they share state with the device's own calls.
 */
#include "sim_flash.h"

#include "sim_mdi_frame.h"

namespace vn::test {

namespace {

constexpr uint16_t CmdFlashProgress = 0x200;
constexpr uint16_t CmdFlashStart = 0x201;

std::vector<uint8_t> progressPayload(uint16_t kind, uint32_t value)
{
    return SimPayload().u16(kind).u32(value).data();
}

} // namespace

SimFlash::SimFlash(SimFlashHooks hooks)
    : m_hooks(std::move(hooks))
{}

bool SimFlash::start()
{
    // A second start while one runs is refused.
    if (m_active) {
        m_hooks.sendFrame(CmdFlashStart, {0});
        return false;
    }
    SimPeer &peer = *m_peers.emplace_back(std::make_unique<SimPeer>());
    const bool started = peer.start({"rz", "-q"}, {
                                                      [this](const std::vector<uint8_t> &bytes) {
                                                          m_hooks.locked([&] { m_hooks.sendRaw(bytes); });
                                                      },
                                                      [this] {
                                                          if (m_hooks.beforeFinish)
                                                              m_hooks.beforeFinish();
                                                          m_hooks.locked([this] { finish(); });
                                                      },
                                                  });
    if (!started) {
        m_hooks.sendFrame(CmdFlashStart, {0});
        return false;
    }
    // The caller holds the device lock, so rz's callbacks wait in the locked hook until start()
    // returns. Otherwise an rz that ends at once could run finish() before these flags are set,
    // and the flash would stay active.
    m_active = true;
    m_receiving = true;
    m_hasImage = true;
    m_hooks.sendFrame(CmdFlashStart, {m_script.startResult});
    m_hooks.sendFrame(CmdFlashProgress, progressPayload(m_script.uploadMode ? 1 : 0, 0));
    return true;
}

void SimFlash::input(uint8_t byte)
{
    if (m_receiving)
        m_peers.back()->input(byte);
}

void SimFlash::endOfInput()
{
    if (!m_peers.empty())
        m_peers.back()->endOfInput();
}

// Once rz has ended, the device reports the rest of its script.
void SimFlash::finish()
{
    m_receiving = false;
    for (const auto &[kind, value] : m_script.afterUpload)
        m_hooks.sendFrame(CmdFlashProgress, progressPayload(kind, value));
    m_active = false;
}

// The flag also keeps back() off an empty list, as it is set after a peer has been added.
std::vector<uint8_t> SimFlash::image() const
{
    return m_hasImage ? m_peers.back()->file("update") : std::vector<uint8_t>{};
}

} // namespace vn::test
