#pragma once

#include <atomic>

namespace vndsp::model {

// Base of every model private part: the two flags of the model base.
class AbstractModelPrivate
{
public:
    virtual ~AbstractModelPrivate() = default;

    bool modified = false;
    // The loaders switch it on the GUI thread while the curve generator's
    // thread announces the curves it stores.
    std::atomic<bool> updatesEnabled = true;
};

} // namespace vndsp::model
