#pragma once

#include "base/lockable.h"

#include <QList>
#include <QPointF>

#include <memory>

class AbstractCurveScene;
class AbstractCurveScenePoint;
class AbstractCurveSceneListPrivate;
class EqualizerScene;

namespace vndsp::model {
class EqualizerPointListModel;
class SpeakerModel;
} // namespace vndsp::model

// The point items of a curve scene. The list does not own its items: they
// belong to the scene. Its mutex guards every change of the sequence; loops
// that call back into the list work on a snapshot.
class AbstractCurveSceneList : public QList<AbstractCurveScenePoint *>, public Lockable
{
public:
    virtual ~AbstractCurveSceneList();

    virtual AbstractCurveScenePoint *addPointAt(const QPointF &scenePos) = 0;
    // Takes the point out of the list at once and deletes it when its fade
    // out ends.
    virtual void deletePoint(AbstractCurveScenePoint *point);
    virtual void removeAll();
    // Fades every item in or out.
    virtual void setItemsActive(bool active);
    virtual void reload() = 0;
    virtual const QList<QPointF> &polygon() const;
    virtual void buildPolygon();

    // Deletes every item at once, without a fade, and empties the list.
    void deleteItems();
    // A copy of the items, taken under the mutex.
    QList<AbstractCurveScenePoint *> snapshot() const;
    // Appends under the mutex.
    void appendPoint(AbstractCurveScenePoint *point);

protected:
    AbstractCurveSceneList(AbstractCurveSceneListPrivate *d, AbstractCurveScene *scene);

    const std::unique_ptr<AbstractCurveSceneListPrivate> d_ptr;
};

// The points of one equalizer list model: the current speaker's (any mode
// but 0) or the current profile master's (mode 0), as it stands at each load.
class EqualizerSceneList : public AbstractCurveSceneList
{
public:
    EqualizerSceneList(int mode, EqualizerScene *scene);

    AbstractCurveScenePoint *addPointAt(const QPointF &scenePos) override;
    void deletePoint(AbstractCurveScenePoint *point) override;
    void reload() override;
    void buildPolygon() override;

    // Creates the items of the followed list model (of the given speaker, or
    // of the current one when null). Earlier items stay; callers delete them.
    void loadPoints(vndsp::model::SpeakerModel *speaker = nullptr);
    vndsp::model::EqualizerPointListModel *pointListModel() const;
    int mode() const;
    // Moves every point to its magnitude's y under the scene's present gain.
    void replacePoints();
};
