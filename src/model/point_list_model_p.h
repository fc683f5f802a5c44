#pragma once

#include "model/abstract_model_p.h"

namespace vndsp::model {

class AbstractPointListModel;

// Private part of every point list: the base fields and a back pointer.
class AbstractPointListModelPrivate : public AbstractModelPrivate
{
public:
    AbstractPointListModel *list = nullptr;
};

} // namespace vndsp::model
