#pragma once

namespace vndsp::model {

// Base of every model private part: the two flags of the model base.
class AbstractModelPrivate
{
public:
    virtual ~AbstractModelPrivate() = default;

    bool modified = false;
    bool updatesEnabled = true;
};

} // namespace vndsp::model
