#include "model/speaker_model.h"

#include "model/abstract_model_p.h"
#include "model/point_list_model.h"

#include <QMetaType>

#include <algorithm>

namespace vndsp::model {

class SpeakerModelPrivate : public AbstractModelPrivate
{
public:
    std::string key;
    std::string name;
    DspModel::SpeakerType speakerType = DspModel::NoSpeaker;
    SpeakerModel::FilterType filterType = SpeakerModel::NoFilter;
    SpeakerModel::FilterDesign filterDesign = SpeakerModel::Butterworth;
    int loP = 0;
    int hiP = 0;
    uint16_t loPSlope = 24;
    uint16_t hiPSlope = 24;
    EqualizerPointListModel equalizer;
    uint32_t pending = 0;
    int profile = 0;
};

namespace {

// All fourteen sync bits.
constexpr uint32_t AllSyncBits = 0x3FFF;
// Below this corner a curve-EQ speaker realises its crossover as biquads.
constexpr int BiquadCornerHz = 500;

} // namespace

SpeakerModel::SpeakerModel(const std::string &key, const std::string &name, DspModel::SpeakerType type,
                           int profile, QObject *parent)
    : AbstractModel(std::make_unique<SpeakerModelPrivate>(), parent)
{
    qRegisterMetaType<FilterType>("FilterType");
    SpeakerModelPrivate *p = d();
    p->key = key;
    p->name = name;
    p->speakerType = type;
    p->profile = profile;
    p->equalizer.setListMode(DspModel::instance()->modelOption(DspModel::OptionBiquadEq)
                                 ? EqualizerPointListModel::DeviceBiquadList
                                 : EqualizerPointListModel::SpeakerList);
    p->equalizer.setOwner(this);
    // Direct: the list curve may be computed on the generator thread.
    connect(&p->equalizer, &EqualizerPointListModel::datapointsChanged, this,
            &SpeakerModel::onDatapointsChanged, Qt::DirectConnection);
    reset(true);
}

SpeakerModel::~SpeakerModel() = default;

SpeakerModelPrivate *SpeakerModel::d() const
{
    return static_cast<SpeakerModelPrivate *>(privatePart());
}

std::string SpeakerModel::key() const
{
    return d()->key;
}
std::string SpeakerModel::name() const
{
    return d()->name;
}
DspModel::SpeakerType SpeakerModel::speakerType() const
{
    return d()->speakerType;
}
int SpeakerModel::profile() const
{
    return d()->profile;
}
EqualizerPointListModel *SpeakerModel::equalizer() const
{
    return &d()->equalizer;
}
SpeakerModel::FilterType SpeakerModel::filterType() const
{
    return d()->filterType;
}
SpeakerModel::FilterDesign SpeakerModel::filterDesign() const
{
    return d()->filterDesign;
}
int SpeakerModel::loP() const
{
    return d()->loP;
}
int SpeakerModel::hiP() const
{
    return d()->hiP;
}
int SpeakerModel::loPSlope() const
{
    return d()->loPSlope;
}
int SpeakerModel::hiPSlope() const
{
    return d()->hiPSlope;
}

DspModel::SpeakerClass SpeakerModel::speakerClass() const
{
    return DspModel::speakerClass(d()->speakerType);
}

void SpeakerModel::onDatapointsChanged()
{
    SpeakerModelPrivate *p = d();
    p->pending |= SyncIirBiquad | SyncEq;
    announce(UpdateSpeaker, static_cast<int>(p->pending), p->profile, p->speakerType);
}

int SpeakerModel::filterBiquadCount() const
{
    const SpeakerModelPrivate *p = d();
    if (p->filterType == NoFilter)
        return 0;
    if (p->equalizer.listMode() != EqualizerPointListModel::DeviceBiquadList) {
        const int corner = p->filterType == LowPass ? p->loP : p->hiP;
        if (corner >= BiquadCornerHz)
            return 0;
    }
    int slope = p->filterType == LowPass    ? p->loPSlope
                : p->filterType == HighPass ? p->hiPSlope
                                            : std::max(p->loPSlope, p->hiPSlope);
    return std::clamp(slope / 12, 1, 4);
}

bool SpeakerModel::crossoverUsesBiquads() const
{
    const SpeakerModelPrivate *p = d();
    if (p->filterType == NoFilter)
        return false;
    if (p->equalizer.listMode() == EqualizerPointListModel::DeviceBiquadList)
        return true;
    return (p->filterType == LowPass ? p->loP : p->hiP) < BiquadCornerHz;
}

bool SpeakerModel::isModified() const
{
    return d()->equalizer.isModified() || AbstractModel::isModified();
}

void SpeakerModel::setModified(bool modified)
{
    d()->equalizer.setModified(modified);
    AbstractModel::setModified(modified);
}

void SpeakerModel::reset(bool notify)
{
    SpeakerModelPrivate *p = d();
    p->pending = 0;
    p->equalizer.reset(notify);
    p->loPSlope = 24;
    p->hiPSlope = 24;
    if (!DspModel::instance()->modelOption(DspModel::OptionAutoCrossover)) {
        p->filterType = NoFilter;
    } else {
        // Corners the class does not name keep their values.
        switch (speakerClass()) {
        case DspModel::Tweeter:
            p->filterType = HighPass;
            p->hiP = 5000;
            break;
        case DspModel::Midrange:
            p->filterType = BandPass;
            p->hiP = 500;
            p->loP = 5000;
            break;
        case DspModel::Woofer:
            p->filterType = BandPass;
            p->hiP = 80;
            p->loP = 500;
            break;
        case DspModel::SubWoofer:
            p->filterType = LowPass;
            p->loP = 80;
            break;
        case DspModel::Fullrange:
            p->filterType = HighPass;
            p->hiP = p->speakerType == DspModel::CenterFullrange ? 200 : 80;
            break;
        case DspModel::Surround:
            p->filterType = HighPass;
            p->hiP = 80;
            break;
        case DspModel::Midwoofer:
            p->filterType = BandPass;
            p->hiP = 80;
            p->loP = 5000;
            break;
        default:
            p->filterType = NoFilter;
            break;
        }
    }
    p->filterDesign = L_R;
    requestCrossover(true, notify);
    setModified(false);
}

void SpeakerModel::requestCrossover(bool synchronous, bool notify)
{
    DspModel::instance()->requestCrossover(this, true, synchronous ? 1 : 0, notify);
}

SpeakerModel::SyncProperties SpeakerModel::toSync() const
{
    return SyncProperties::fromInt(d()->pending);
}

void SpeakerModel::syncReset()
{
    d()->pending = 0;
}

void SpeakerModel::syncAll()
{
    d()->pending = AllSyncBits;
}

} // namespace vndsp::model
