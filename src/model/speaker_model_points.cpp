// A speaker's links to its crossover and equalizer partners, and its
// equalizer points, which an equalizer link carries to the partner.

#include "model/speaker_model.h"

#include "model/speaker_model_p.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace vndsp::model {

namespace {

// Pairs two lists' points in list order, each with its twin.
void pairInOrder(const std::vector<SharedPoint> &own, const std::vector<SharedPoint> &theirs)
{
    for (size_t i = 0; i < own.size() && i < theirs.size(); ++i) {
        auto a = std::dynamic_pointer_cast<EqualizerPointModel>(own[i]);
        auto b = std::dynamic_pointer_cast<EqualizerPointModel>(theirs[i]);
        if (!a || !b)
            continue;
        a->setPairedPoint(b);
        b->setPairedPoint(a);
    }
}

void unpair(const std::vector<SharedPoint> &points)
{
    for (const SharedPoint &shared : points) {
        if (auto point = std::dynamic_pointer_cast<EqualizerPointModel>(shared))
            point->setPairedPoint({});
    }
}

// Twins hold the same values: what one list read, the other read too.
bool sameListValues(const std::vector<SharedPoint> &own, const std::vector<SharedPoint> &theirs)
{
    if (own.size() != theirs.size())
        return false;
    const auto near = [](double a, double b) { return std::abs(a - b) <= 1e-6 * std::max(1.0, std::abs(a)); };
    for (size_t i = 0; i < own.size(); ++i) {
        const auto *a = qobject_cast<const EqualizerPointModel *>(own[i].get());
        const auto *b = qobject_cast<const EqualizerPointModel *>(theirs[i].get());
        if (!a || !b || a->pointType() != b->pointType() || !near(a->frequency(), b->frequency()) ||
            !near(a->magnitude(), b->magnitude()) || !near(a->qLeft(), b->qLeft()) ||
            !near(a->qRight(), b->qRight()))
            return false;
    }
    return true;
}

} // namespace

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
        // The copy goes to the device as the partner's points, also when
        // it left the list empty.
        q->equalizer.requestUpdate(false, false, true);
    } else if (pair) {
        if (previous)
            previous->setEqLink(nullptr, true);
        unpair(p->equalizer.points());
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

bool SpeakerModel::joinEqualizerLink()
{
    SpeakerModelPrivate *p = d();
    SpeakerModel *partner = p->eqLink;
    if (!partner)
        return true;
    SpeakerModelPrivate *q = partner->d();
    const std::vector<SharedPoint> own = p->equalizer.points();
    const std::vector<SharedPoint> theirs = q->equalizer.points();
    const bool free = !q->eqLink || q->eqLink == this;
    if (partner != this && free && sameListValues(own, theirs)) {
        if (q->eqLink != this) {
            q->eqLink = this;
            q->pending |= SyncEqLink;
            emit partner->eqLinkChanged(this);
        }
        pairInOrder(own, theirs);
        return true;
    }
    // Two lists that differ cannot be one: neither side stays linked, and
    // each keeps the points it holds.
    p->eqLink = nullptr;
    p->pending |= SyncEqLink;
    unpair(own);
    emit eqLinkChanged(nullptr);
    if (q->eqLink == this) {
        q->eqLink = nullptr;
        q->pending |= SyncEqLink;
        unpair(theirs);
        emit partner->eqLinkChanged(nullptr);
    }
    return false;
}

void SpeakerModel::copyEqualizerFrom(const EqualizerPointListModel *list)
{
    d()->equalizer.copyFrom(list);
    // A linked pair holds one list: the partner takes the copy too, twin by
    // twin (the caller has checked that it holds them all).
    if (SpeakerModel *partner = d()->eqLink) {
        partner->d()->equalizer.copyFrom(&d()->equalizer);
        pairInOrder(d()->equalizer.points(), partner->d()->equalizer.points());
    }
}

} // namespace vndsp::model
