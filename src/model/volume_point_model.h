#pragma once

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"

#include <memory>

namespace vndsp::model {

class VolumePointModelPrivate;

// One stored pair of a type and a value that the tune file carries for the
// master volume; no curve is computed from it.
class VolumePointModel : public AbstractPointModel
{
    Q_OBJECT

public:
    VolumePointModel(int type, double value, QObject *parent = nullptr);
    ~VolumePointModel() override;

    int type() const;
    double value() const;

    void computeResponse() override;
    double responseAt(int index) const override;

private:
    VolumePointModelPrivate *d() const;
};

// The master's volume points: at most 16, no curves.
class VolumePointListModel : public AbstractPointListModel
{
    Q_OBJECT

public:
    static constexpr unsigned MaxPoints = 16;

    explicit VolumePointListModel(QObject *parent = nullptr);
    ~VolumePointListModel() override;

    using AbstractPointListModel::addPoint;
    // Adds a point without pointAdded; empty when the list is full.
    std::weak_ptr<VolumePointModel> addPoint(int type, double value);
    // Replaces the points by copies of the other list's volume points.
    void copyFrom(const AbstractPointListModel *other);

    QString listTag() const override;
    QString itemTag() const override;
    unsigned maxPoints() const override;
};

} // namespace vndsp::model
