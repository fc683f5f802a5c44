#pragma once

#include <QObject>

#include <memory>

namespace vndsp::model {

class AbstractModelPrivate;

// Base of every object of the tune. It owns the object's private part and
// carries two flags: modified (changed since the tune was last loaded or saved)
// and updates enabled (whether setters announce changes through the root's
// modelUpdated).
//
// Every setter of the model follows one rule: compare (exactly, fuzzily, or
// fuzzily with an offset of 1, chosen per property); when equal, return; else
// OR the property's pending-sync bit, store, set modified, emit the property's
// signal and, only while updates are enabled, modelUpdated on the root.
class AbstractModel : public QObject
{
    Q_OBJECT

public:
    // The section of the tune that a modelUpdated notification concerns. The
    // flags that travel with it are that section's pending-sync bits.
    enum ModelUpdateType : int {
        UpdateGlobal = 0,
        UpdateSpeaker = 1,
        UpdateMaster = 2,
        UpdateHeadunit = 3,
        UpdateUpmix = 5,
        UpdateTimeAlign = 6,
    };
    Q_ENUM(ModelUpdateType)

    ~AbstractModel() override;

    virtual bool isModified() const;
    virtual void setModified(bool modified);
    virtual void setUpdatesEnabled(bool enabled);
    bool updatesEnabled() const;

    // The three comparisons of the setter rule.
    static bool sameExact(double a, double b) { return a == b; }
    static bool sameFuzzy(double a, double b);
    static bool sameFuzzyWithOffset(double a, double b) { return sameFuzzy(1.0 + a, 1.0 + b); }

protected:
    AbstractModel(std::unique_ptr<AbstractModelPrivate> d, QObject *parent);

    AbstractModelPrivate *privatePart() const { return m_private.get(); }

    // Step 6 of the setter rule: announce the change on the root, only while
    // this object's updates are enabled. speakerType is a DspModel::SpeakerType.
    void announce(ModelUpdateType type, int bits, int profile, int speakerType = 0) const;

private:
    std::unique_ptr<AbstractModelPrivate> m_private;
};

} // namespace vndsp::model
