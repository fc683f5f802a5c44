#pragma once

#include "model/abstract_model.h"
#include "model/dsp_model.h"

#include <QObject>

#include <cstdint>
#include <memory>

struct VnpDspChannel;
struct VnpDspSettings;

namespace vndsp::model {

class MasterModel;
class SpeakerModel;
class VnpDspModelConverterPrivate;

// What one conversion from the model wrote into the settings block: the
// parts, output channels and presets that a DSP write must send, and whether
// the options word must go out as DSP parameter 12.
struct DspWriteRequest
{
    uint32_t partMask = 0;
    uint64_t channelMask = 0;
    uint32_t presetMask = 0;
    uint32_t paramFlags = 0;
};

// Translates between the device's settings block and the DSP model. The
// connection owns the block and one converter bound to it: after a DSP read
// the converter loads the block into the model; before a DSP write it copies
// every pending model change into the block and reports which parts, presets
// and channels changed. It knows the device encodings (16-bit gain codes, Q31
// limits, microsecond delays, hundredths of a distance unit, 8- or 16-bit
// curve values, biquad sections) and the data versions that choose them.
//
// Codes that the device holds in 16 bits saturate at their ends: a gain,
// delay or distance beyond what the code can hold becomes the largest (or
// smallest) code, never a wrapped one.
//
// Every operation runs on the caller's thread (the connection's worker); the
// block has no lock of its own and must not be in a DSP job meanwhile.
class VnpDspModelConverter : public QObject
{
    Q_OBJECT

public:
    // Flag of DspWriteRequest::paramFlags: the options word changed.
    static constexpr uint32_t ParamOptions = 0x1000;
    // The newest settings data version the converter understands.
    static constexpr uint32_t MaxDataVersion = 215;

    // Binds the converter to a block that outlives it.
    explicit VnpDspModelConverter(VnpDspSettings *settings);
    ~VnpDspModelConverter() override;

    // Resets the model (mapping cleared, speakers reset) and takes the
    // block's version, product id and name.
    void headerToModel();
    // Loads the whole block into the model and waits until the curve
    // generator has computed every curve the load asked for; false (model
    // and block untouched) for a data version the converter does not know.
    bool toModel(bool resetSync, bool applyMapping);
    // Copies every pending change of the model into the block; with full
    // (or with every global bit pending) the crossovers and sections of all
    // mapped speakers are written and every channel without one is reset.
    void allFromModel(DspWriteRequest &out, bool full);
    // Loads only the head-unit controls.
    bool headunitToModel(bool resetSync);

    // A channel whose four crossover corner values are all 0 holds no
    // corners: loading it keeps the model's own.
    static bool holdsNoCorners(const VnpDspChannel &channel);
    // Whether a channel of the block holds the device's crossover type and
    // corners: where the filter is off on both and the device holds no
    // corners, the block's own corners are not told apart from none.
    static bool sameCrossover(const VnpDspChannel &device, const VnpDspChannel &block);

    // The device gain code of a level in dB by the model's version:
    // 0 dB is 0xE700 below version 208, else 0xED00; 512 steps per dB,
    // rounded half away from zero, held to 0 .. 0xFFFF.
    // Below version 202 the device takes the code's high byte only: the
    // code is rounded to the nearest such step.
    int encodeGain(double db) const;
    double decodeGain(int raw) const;
    // Whether a section's poles lie strictly inside the unit circle, its
    // coefficients taken as the block holds them.
    static bool playsStable(const Biquad &section);

private:
    bool globalFromModel(uint32_t flags, uint32_t &partMask, uint32_t &presetMask, uint32_t &paramFlags);
    // The caller has taken or cleared the marks these flags came from.
    bool channelsFromModel(SpeakerModel *speaker, uint32_t flags, uint32_t &partMask, int channel,
                           int profile);
    bool masterFromModel(MasterModel *master, uint32_t flags, uint32_t &partMask, int profile);
    bool headunitFromModel(uint32_t flags, uint32_t &partMask);
    bool upmixFromModel(uint32_t flags, uint32_t &partMask, int profile);
    bool timeAlignFromModel(uint32_t flags, uint32_t &partMask, int profile);
    void sectionsFromModel(SpeakerModel *speaker, int channel, int profile);
    void speakerPointsFromModel(SpeakerModel *speaker, int channel, int profile);
    void masterPointsFromModel(MasterModel *master, int profile);
    void headunitControlsToModel(bool resetSync);

    std::unique_ptr<VnpDspModelConverterPrivate> d;
};

} // namespace vndsp::model
