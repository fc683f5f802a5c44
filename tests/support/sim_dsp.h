#pragma once

// The simulated device's DSP side: it keeps its own settings block and
// answers the DSP read and write requests (0x700-0x716) in the wire forms of
// the block's data version, so what a host writes can be read back. Its frame
// payloads are encoded and decoded here, apart from the engine's code, so
// that a fault on one side is not mirrored on the other.
//
// Wire forms follow the block's `version`; a version of 300 or more is
// reported as it stands but spoken in the version-0 (wide) forms, as the host
// expects. Without a preset byte (a device without presets, or feature
// messages below version 209) the device works on its current preset's
// feature records; the impulse response is always preset 0's.

#include "protocol/vnp_dsp_settings.h"
#include "sim_mdi_frame.h"

#include <functional>
#include <memory>
#include <vector>

namespace vn::test {

enum SimDspCommand : uint16_t {
    CmdDspSetChannel = 0x700,
    CmdDspSetMap = 0x701,
    CmdDspSetCurve = 0x702,
    CmdDspSetSource = 0x703,
    CmdDspSetApp = 0x704,
    CmdDspSetHeadunit = 0x705,
    CmdDspGetHeadunit = 0x706,
    CmdDspSetFeature = 0x707,
    CmdDspSetBiquads = 0x708,
    CmdDspGetFeature = 0x70F,
    CmdDspGetChannel = 0x710,
    CmdDspGetMap = 0x711,
    CmdDspGetSource = 0x713,
    CmdDspGetApp = 0x714,
    CmdDspPresets = 0x716,
};

// Sees every DSP request with the replies the device is about to send, and
// may change, add or remove replies (an empty list: the device stays
// silent). It runs with the device locked and must not call the device.
using SimDspReplyHook = std::function<void(const SimMdiFrame &request, std::vector<SimMdiFrame> &replies)>;

class SimDsp
{
public:
    SimDsp();

    // Version 215, four presets, eight output channels, the host's defaults.
    void reset();
    VnpDspSettings &block() { return *m_block; }
    const VnpDspSettings &block() const { return *m_block; }
    void setReplyHook(SimDspReplyHook hook) { m_hook = std::move(hook); }

    // Answers one request into replies; false when the command is not a DSP
    // one. A request the device cannot take gets the error reply.
    bool handle(const SimMdiFrame &request, std::vector<SimMdiFrame> &replies);

private:
    std::unique_ptr<VnpDspSettings> m_block;
    SimDspReplyHook m_hook;
};

// The device's own half-precision conversion (nearest, ties to even; quiet
// NaN), written apart from the engine's.
uint16_t simHalfFromDouble(double value);
double simHalfToDouble(uint16_t half);

} // namespace vn::test
