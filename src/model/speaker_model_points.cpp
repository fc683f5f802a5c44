// A speaker's links to its crossover and equalizer partners, and its
// equalizer points, which an equalizer link carries to the partner.

#include "model/speaker_model.h"

#include "model/speaker_model_p.h"

#include <memory>
#include <mutex>
#include <vector>

namespace vndsp::model {

// ---- links ----

SpeakerModel *SpeakerModel::xOverLink() const
{
    std::lock_guard guard(d()->settings);
    return d()->xOverLink;
}

SpeakerModel *SpeakerModel::eqLink() const
{
    return d()->eqLink;
}

void SpeakerModel::announceXOverLink()
{
    SpeakerModelPrivate *p = d();
    p->pending |= SyncXOverLink;
    p->modified = true;
    emit xOverLinkChanged(xOverLink());
    announce(UpdateSpeaker, SyncXOverLink, p->profile, p->speakerType);
}

// Links this speaker alone to the partner (or to nobody), first releasing
// its previous partner.
void SpeakerModel::attachXOver(SpeakerModel *partner)
{
    SpeakerModel *previous = xOverLink();
    if (previous == partner)
        return;
    // Only a partner that points back is released; one linked elsewhere
    // keeps its own pair intact.
    if (previous && previous->releaseXOver(this))
        previous->announceXOverLink();
    {
        std::lock_guard guard(d()->settings);
        d()->xOverLink = partner;
    }
    announceXOverLink();
}

SpeakerModel *SpeakerModel::sharedXOverPartner() const
{
    SpeakerModel *partner = xOverLink();
    return partner && partner->xOverLink() == this ? partner : nullptr;
}

void SpeakerModel::linkResetPair(SpeakerModel *partner)
{
    if (!partner || partner == this)
        return;
    std::scoped_lock guard(d()->settings, partner->d()->settings);
    if (d()->xOverLink || partner->d()->xOverLink)
        return;
    d()->xOverLink = partner;
    partner->d()->xOverLink = this;
}

bool SpeakerModel::releaseXOver(const SpeakerModel *partner)
{
    std::lock_guard guard(d()->settings);
    if (d()->xOverLink != partner)
        return false;
    d()->xOverLink = nullptr;
    return true;
}

void SpeakerModel::setXOverLink(SpeakerModel *partner)
{
    // A one-sided link is completed from the partner.
    SpeakerModel *target = this;
    SpeakerModel *next = partner;
    if (xOverLink() == partner && partner && partner->xOverLink() != this) {
        target = partner;
        next = this;
    }
    if (target->xOverLink() == next)
        return;
    // The pair shares the crossover of the speaker that was asked: a partner
    // that could not hold it beside its points is not linked.
    const CrossoverSettings shared = crossoverSettings();
    if (next) {
        CrossoverSettings taken = next->crossoverSettings();
        taken.filterType = shared.filterType;
        taken.loP = shared.loP;
        taken.hiP = shared.hiP;
        taken.loPSlope = shared.loPSlope;
        taken.hiPSlope = shared.hiPSlope;
        QString why;
        if (!next->crossoverFits(taken, &why)) {
            emit crossoverRefused(why);
            return;
        }
    }
    target->attachXOver(next);
    if (!next)
        return;
    next->attachXOver(target);
    next->setFilter(shared.filterType, shared.filterDesign, shared.loP, shared.hiP, shared.loPSlope,
                    shared.hiPSlope);
    target->requestCrossover(true, true);
    next->requestCrossover(true, true);
}

void SpeakerModel::setEqLink(SpeakerModel *partner, bool pair)
{
    SpeakerModelPrivate *p = d();
    if (p->eqLink == partner)
        return;
    // The partner's list becomes a copy of this one: one without room for
    // every point is not linked, and nothing changes.
    if (pair && partner) {
        QString why;
        if (!partner->d()->equalizer.takesWhole(p->equalizer.points(), &why)) {
            emit DspModel::instance()->equalizerRefused(QStringLiteral("The equalizers were not linked. ") +
                                                        why);
            return;
        }
    }
    if (pair && partner) {
        // Keeps links mutual: a previous partner of either side is released
        // first, so that no speaker is left pointing at a pair it left.
        if (p->eqLink)
            setEqLink(nullptr, true);
        if (SpeakerModel *other = partner->d()->eqLink; other && other != this)
            partner->setEqLink(nullptr, true);
    }
    SpeakerModel *previous = p->eqLink;
    p->eqLink = partner;

    if (pair && partner) {
        SpeakerModelPrivate *q = partner->d();
        q->eqLink = this;
        q->pending |= SyncEqLink;
        q->modified = true;
        emit partner->eqLinkChanged(this);
        partner->announce(UpdateSpeaker, SyncEqLink, q->profile, q->speakerType);

        // The partner's equalizer becomes a copy of this one, twin by twin.
        // Its old points go without signals or curve requests.
        q->equalizer.AbstractPointListModel::clear(false);
        for (const SharedPoint &shared : p->equalizer.points()) {
            auto own = std::dynamic_pointer_cast<EqualizerPointModel>(shared);
            if (!own)
                continue;
            const std::shared_ptr<EqualizerPointModel> twin =
                q->equalizer
                    .addPoint(own->frequency(), own->magnitude(), own->qLeft(), own->qRight(),
                              own->pointType(), false)
                    .lock();
            if (!twin)
                continue;
            twin->setPairedPoint(own);
            own->setPairedPoint(twin);
        }
    } else if (pair) {
        if (previous)
            previous->setEqLink(nullptr, true);
        for (const SharedPoint &shared : p->equalizer.points()) {
            if (auto own = std::dynamic_pointer_cast<EqualizerPointModel>(shared))
                own->setPairedPoint({});
        }
    }

    p->pending |= SyncEqLink;
    p->modified = true;
    emit eqLinkChanged(partner);
    announce(UpdateSpeaker, SyncEqLink, p->profile, p->speakerType);
}

// ---- equalizer ----

EqualizerPointHandle SpeakerModel::addEqualizerPoint(double frequency, double magnitude, double qLeft,
                                                     double qRight, EqualizerPointModel::PointType type)
{
    SpeakerModelPrivate *p = d();
    // A linked pair takes the point on both sides or on neither.
    if (SpeakerModel *partner = p->eqLink) {
        std::vector<SharedPoint> twins = partner->equalizer()->points();
        twins.push_back(std::make_shared<EqualizerPointModel>(partner->equalizer(), frequency, magnitude,
                                                              qLeft, qRight, type));
        QString why;
        if (!partner->equalizer()->takesWhole(twins, &why)) {
            emit DspModel::instance()->equalizerRefused(QStringLiteral("The point was not added. ") + why);
            return {};
        }
    }
    const std::shared_ptr<EqualizerPointModel> point =
        p->equalizer.addPoint(frequency, magnitude, qLeft, qRight, type, false).lock();
    if (!point)
        return {};
    if (p->equalizer.listMode() == EqualizerPointListModel::DeviceBiquadList)
        point->setQLeftRightMirror(true);
    if (SpeakerModel *partner = p->eqLink) {
        if (const std::shared_ptr<EqualizerPointModel> twin =
                partner->equalizer()->addPoint(frequency, magnitude, qLeft, qRight, type, false).lock()) {
            twin->setPairedPoint(point);
            point->setPairedPoint(twin);
        }
    }
    return point;
}

void SpeakerModel::removeEqualizerPoint(const EqualizerPointHandle &point)
{
    const std::shared_ptr<EqualizerPointModel> alive = point.lock();
    if (!alive)
        return;
    if (SpeakerModel *partner = d()->eqLink)
        partner->equalizer()->removePoint(alive->pairedPoint(), false);
    d()->equalizer.removePoint(alive, false);
}

void SpeakerModel::copyEqualizerFrom(const EqualizerPointListModel *list)
{
    d()->equalizer.copyFrom(list);
}

} // namespace vndsp::model
