#pragma once

#include "model/abstract_model.h"
#include "model/model_types.h"

namespace vndsp::model {

// Adds two curves, as the curve generator does to form a total response.
class EqualizerBinsModel : public AbstractModel
{
    Q_OBJECT

public:
    explicit EqualizerBinsModel(QObject *parent = nullptr);
    ~EqualizerBinsModel() override;

    // Bin i is a[i] + b[i]; a NaN sum becomes -128, +inf 128 and -inf -128.
    // Finite sums are not limited.
    EqualizerBins add(const EqualizerBins &a, const EqualizerBins &b) const;
    // One value as add stores it: NaN and -inf become -128, +inf 128.
    static double finiteDb(double v);
};

} // namespace vndsp::model
