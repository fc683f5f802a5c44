#include "model/master_model.h"

#include "model/abstract_model_p.h"
#include "model/point_list_model.h"

namespace vndsp::model {

class MasterModelPrivate : public AbstractModelPrivate
{
public:
    int profile = 0;
    EqualizerPointListModel equalizer;
    uint32_t pending = 0;
};

MasterModel::MasterModel(int profile, QObject *parent)
    : AbstractModel(std::make_unique<MasterModelPrivate>(), parent)
{
    MasterModelPrivate *p = d();
    p->profile = profile;
    p->equalizer.setListMode(EqualizerPointListModel::MasterList);
    p->equalizer.setOwner(this);
    // Direct: the list curve may be computed on the generator thread. The
    // DSP model announces the master's equalizer change itself.
    connect(
        &p->equalizer, &EqualizerPointListModel::datapointsChanged, this,
        [p] { p->pending |= SyncEqualizer; }, Qt::DirectConnection);
    p->equalizer.reset(true);
}

MasterModel::~MasterModel() = default;

MasterModelPrivate *MasterModel::d() const
{
    return static_cast<MasterModelPrivate *>(privatePart());
}

int MasterModel::profile() const
{
    return d()->profile;
}

EqualizerPointListModel *MasterModel::equalizer() const
{
    return &d()->equalizer;
}

bool MasterModel::isModified() const
{
    return d()->equalizer.isModified() || AbstractModel::isModified();
}

void MasterModel::setModified(bool modified)
{
    d()->equalizer.setModified(modified);
    AbstractModel::setModified(modified);
}

void MasterModel::reset(bool notify)
{
    d()->pending = 0;
    d()->equalizer.reset(notify);
}

void MasterModel::syncAll()
{
    d()->pending = SyncAllBits;
}

void MasterModel::syncReset()
{
    d()->pending = 0;
}

uint32_t MasterModel::toSync() const
{
    return d()->pending;
}

} // namespace vndsp::model
