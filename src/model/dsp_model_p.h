#pragma once

#include "base/lockable.h"
#include "model/abstract_model_p.h"
#include "model/dsp_model.h"
#include "model/headunit_model.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vndsp::model {

class DspModelGenerator;

// The root's private part. Its mutex guards the maps (speakers, mapping,
// unmapped channels, profile names, options), one map operation at a time.
class DspModelPrivate : public AbstractModelPrivate, public Lockable
{
public:
    explicit DspModelPrivate(DspModel *owner);
    ~DspModelPrivate() override;

    DspModel *owner;
    DspModel::Grids grids;
    // Read by the connection's worker (which tests the device can run).
    std::atomic<int> version = 0;
    std::string dspSerial;
    uint16_t product = 0;
    std::string name;
    QString fileName;
    bool fileLosesParts = false;
    bool loading = false;
    // Set once initialize has built the tune a start begins with, which is
    // owed to no device.
    bool built = false;
    // While load reads an accepted tune, from its reset until the whole
    // tune is read; read by the connection's worker.
    std::atomic<bool> readingTune = false;
    // The crossover designer resolves the current speaker, and with it these,
    // on the curve generator's thread while a tune is read.
    std::atomic<int> profile = 0;
    std::atomic<int> profileMax = DspModel::ProfileCount;
    // The connected device's outputs; -1 without a device.
    std::atomic<int> deviceOutputs = -1;
    std::array<std::map<DspModel::SpeakerType, SpeakerModel *>, DspModel::ProfileCount> speakerMaps;
    std::atomic<DspModel::SpeakerType> currentSpeakerType = DspModel::NoSpeaker;
    uint32_t enabledBits = 0;
    std::map<DspModel::SpeakerType, int> typeToChannel;
    std::map<int, DspModel::SpeakerType> channelToType;
    std::set<int> unmappedChannels;
    std::map<int, std::string> profileNames;
    std::map<int, bool> options;
    DspModel::LoudnessLevel loudness = DspModel::Loudness0;
    std::array<uint64_t, 64> inputMasks{};
    uint8_t sourceSelect = 0;
    uint32_t syncFlags = 0;
    std::array<MasterModel *, DspModel::ProfileCount> masters{};
    HeadunitModel headunit;
    std::array<UpmixModel *, DspModel::ProfileCount> upmixes{};
    std::array<TimeAlignModel *, DspModel::ProfileCount> timeAligns{};
    // Gains in dB of inputs 1 .. 64 per profile; row 0 carries no input.
    std::array<std::array<double, DspModel::ProfileCount>, 65> inputGains{};
    std::array<float, DspModel::ProfileCount> monoDelays{};
    std::unique_ptr<DspModelGenerator> generator;
    // The object of the last JSON tune read; a JSON save fills it in place.
    // A tune read without QJsonDocument leaves its text in jsonText instead,
    // parsed into json only when a save needs it.
    QJsonObject json;
    QByteArray jsonText;
};

} // namespace vndsp::model
