/*
 * Stores volume points, each a type and a value, in a list built on the general point list. The
 * point takes part in the frequency response interface of its base class but contributes nothing
 * to it. Adding goes through the base list, which may refuse a point, and copying builds new
 * points through that same path.
 */
#include "model/volume_point_model.h"

#include "model/abstract_model_p.h"
#include "model/point_list_model_p.h"

namespace vndsp::model {

class VolumePointModelPrivate : public AbstractModelPrivate
{
public:
    double value = 0;
    int type = 0;
};

VolumePointModel::VolumePointModel(int type, double value, QObject *parent)
    : AbstractPointModel(std::make_unique<VolumePointModelPrivate>(), parent)
{
    // Neither number is checked or limited here.
    d()->value = value;
    d()->type = type;
}

VolumePointModel::~VolumePointModel() = default;

VolumePointModelPrivate *VolumePointModel::d() const
{
    return static_cast<VolumePointModelPrivate *>(privatePart());
}

int VolumePointModel::type() const
{
    return d()->type;
}

double VolumePointModel::value() const
{
    return d()->value;
}

// A volume point has no curve, so there is nothing to compute, and responseAt gives 0 for any
// index.
void VolumePointModel::computeResponse() {}

double VolumePointModel::responseAt(int) const
{
    return 0.0;
}

VolumePointListModel::VolumePointListModel(QObject *parent)
    : AbstractPointListModel(std::make_unique<AbstractPointListModelPrivate>(), parent)
{}

VolumePointListModel::~VolumePointListModel() = default;

std::weak_ptr<VolumePointModel> VolumePointListModel::addPoint(int type, double value)
{
    auto point = std::make_shared<VolumePointModel>(type, value);
    // A refused point is destroyed on return and the caller gets an empty handle. Otherwise the
    // handle is weak, so callers must lock it before use and it does not keep the point alive.
    if (!AbstractPointListModel::addPoint(point, false))
        return {};
    return point;
}

void VolumePointListModel::copyFrom(const AbstractPointListModel *other)
{
    // Taken before the reset, so that copying a list onto itself keeps its points.
    const std::vector<SharedPoint> source = other ? other->points() : std::vector<SharedPoint>{};
    // Runs for a null list as well, which therefore empties this one.
    reset(true);
    for (const SharedPoint &point : source) {
        // Points of another kind are skipped. The rest are created anew, so the two lists never
        // share a point object; one that addPoint refuses is left out without notice.
        if (const auto *volume = qobject_cast<const VolumePointModel *>(point.get()))
            addPoint(volume->type(), volume->value());
    }
}

QString VolumePointListModel::listTag() const
{
    return QStringLiteral("vol");
}

QString VolumePointListModel::itemTag() const
{
    return QStringLiteral("volpoint");
}

unsigned VolumePointListModel::maxPoints() const
{
    return MaxPoints;
}

} // namespace vndsp::model
