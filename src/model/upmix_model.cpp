#include "model/upmix_model.h"

#include "model/abstract_model_p.h"
#include "model/dsp_model.h"

namespace vndsp::model {

class UpmixModelPrivate : public AbstractModelPrivate
{
public:
    int profile = 0;
    uint32_t pending = 0;
};

UpmixModel::UpmixModel(int profile, QObject *parent)
    : AbstractModel(std::make_unique<UpmixModelPrivate>(), parent)
{
    d()->profile = DspModel::instance()->resolveProfile(profile);
}

UpmixModel::~UpmixModel() = default;

UpmixModelPrivate *UpmixModel::d() const
{
    return static_cast<UpmixModelPrivate *>(privatePart());
}

int UpmixModel::profile() const
{
    return d()->profile;
}

void UpmixModel::reset()
{
    d()->modified = false;
    d()->pending = 0;
}

void UpmixModel::syncAll()
{
    d()->pending |= SyncAllBits;
}

void UpmixModel::syncReset()
{
    d()->pending = 0;
}

uint32_t UpmixModel::toSync() const
{
    return d()->pending;
}

} // namespace vndsp::model
