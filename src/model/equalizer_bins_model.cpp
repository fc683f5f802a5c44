#include "model/equalizer_bins_model.h"

#include "model/abstract_model_p.h"

#include <cmath>

namespace vndsp::model {

EqualizerBinsModel::EqualizerBinsModel(QObject *parent)
    : AbstractModel(std::make_unique<AbstractModelPrivate>(), parent)
{}

EqualizerBinsModel::~EqualizerBinsModel() = default;

EqualizerBins EqualizerBinsModel::add(const EqualizerBins &a, const EqualizerBins &b) const
{
    EqualizerBins sum;
    for (int i = 0; i < GridSize; ++i)
        sum[i] = finiteDb(a[i] + b[i]);
    return sum;
}

double EqualizerBinsModel::finiteDb(double v)
{
    return std::isnan(v) ? -128.0 : std::isinf(v) ? (v > 0 ? 128.0 : -128.0) : v;
}

} // namespace vndsp::model
