/*
 * Keeps the modified and updates-enabled flags in the private part handed to the constructor, and
 * sends change notices out through the single root model.
 */
#include "model/abstract_model.h"

#include "model/abstract_model_p.h"
#include "model/dsp_model.h"

#include <QtGlobal>

namespace vndsp::model {

AbstractModel::AbstractModel(std::unique_ptr<AbstractModelPrivate> d, QObject *parent)
    : QObject(parent)
    , m_private(std::move(d))
{}

// Defined here because destroying the unique_ptr needs the complete private type, which the header
// only forward-declares.
AbstractModel::~AbstractModel() = default;

bool AbstractModel::isModified() const
{
    return m_private->modified;
}

void AbstractModel::setModified(bool modified)
{
    m_private->modified = modified;
}

void AbstractModel::setUpdatesEnabled(bool enabled)
{
    m_private->updatesEnabled = enabled;
}

bool AbstractModel::updatesEnabled() const
{
    return m_private->updatesEnabled;
}

bool AbstractModel::sameFuzzy(double a, double b)
{
    // The tolerance is relative, so zero matches only zero: 0 and 1e-13 differ here, yet compare
    // equal once sameFuzzyWithOffset adds 1 to both.
    return qFuzzyCompare(a, b);
}

void AbstractModel::announce(ModelUpdateType type, int bits, int profile, int speakerType) const
{
    // A notice suppressed here is dropped, not queued for when updates are switched on again.
    if (!m_private->updatesEnabled)
        return;
    emit DspModel::instance()->modelUpdated(type, bits, profile,
                                            static_cast<DspModel::SpeakerType>(speakerType));
}

} // namespace vndsp::model
