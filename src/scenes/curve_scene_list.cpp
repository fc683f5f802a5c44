#include "scenes/curve_scene_list.h"

#include "model/dsp_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"

#include <mutex>
#include <optional>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointHandle;
using vndsp::model::EqualizerPointListModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;

class AbstractCurveSceneListPrivate
{
public:
    virtual ~AbstractCurveSceneListPrivate() = default;

    AbstractCurveScene *scene = nullptr;
    QList<QPointF> polygon;
    EqualizerPointListModel *pointListModel = nullptr;
    int mode = 0;
};

namespace {

constexpr double DefaultQ = 3.0;

EqualizerPointListModel *masterList()
{
    vndsp::model::MasterModel *master = DspModel::instance()->master(-1);
    return master ? master->equalizer() : nullptr;
}

} // namespace

AbstractCurveSceneList::AbstractCurveSceneList(AbstractCurveSceneListPrivate *d, AbstractCurveScene *scene)
    : d_ptr(d)
{
    d->scene = scene;
}

AbstractCurveSceneList::~AbstractCurveSceneList() = default;

void AbstractCurveSceneList::deletePoint(AbstractCurveScenePoint *point)
{
    {
        std::lock_guard guard(*this);
        QList::removeAll(point);
    }
    // A second fade of the same point replaces the first one's effect, which
    // stops that fade without its completion: the point is deleted once.
    point->setVisibleAnimated(false, [point] { delete point; });
}

void AbstractCurveSceneList::removeAll()
{
    for (AbstractCurveScenePoint *point : snapshot())
        deletePoint(point);
}

void AbstractCurveSceneList::setItemsActive(bool active)
{
    for (AbstractCurveScenePoint *point : snapshot())
        point->setVisibleAnimated(active);
}

const QList<QPointF> &AbstractCurveSceneList::polygon() const
{
    std::lock_guard guard(*this);
    return d_ptr->polygon;
}

void AbstractCurveSceneList::buildPolygon() {}

void AbstractCurveSceneList::deleteItems()
{
    std::lock_guard guard(*this);
    // Deleting a selected item makes the scene announce the selection change
    // at once; the receivers must not take this mutex.
    for (AbstractCurveScenePoint *point : std::as_const(*this))
        delete point;
    clear();
}

QList<AbstractCurveScenePoint *> AbstractCurveSceneList::snapshot() const
{
    std::lock_guard guard(*this);
    return *this;
}

void AbstractCurveSceneList::appendPoint(AbstractCurveScenePoint *point)
{
    std::lock_guard guard(*this);
    append(point);
}

EqualizerSceneList::EqualizerSceneList(int mode, EqualizerScene *scene)
    : AbstractCurveSceneList(new AbstractCurveSceneListPrivate, scene)
{
    d_ptr->mode = mode;
    loadPoints();
}

int EqualizerSceneList::mode() const
{
    return d_ptr->mode;
}

EqualizerPointListModel *EqualizerSceneList::pointListModel() const
{
    return d_ptr->pointListModel;
}

void EqualizerSceneList::loadPoints(SpeakerModel *speaker)
{
    if (d_ptr->mode == 0) {
        d_ptr->pointListModel = masterList();
    } else {
        if (!speaker)
            speaker = DspModel::instance()->currentSpeaker();
        d_ptr->pointListModel = speaker ? speaker->equalizer() : nullptr;
    }
    if (!d_ptr->pointListModel)
        return;
    for (const vndsp::model::SharedPoint &shared : d_ptr->pointListModel->points()) {
        const EqualizerPointHandle model = std::dynamic_pointer_cast<EqualizerPointModel>(shared);
        if (model.expired())
            continue;
        appendPoint(new EqualizerScenePoint(model, d_ptr->scene));
    }
}

void EqualizerSceneList::reload()
{
    loadPoints();
}

AbstractCurveScenePoint *EqualizerSceneList::addPointAt(const QPointF &scenePos)
{
    auto *scene = static_cast<EqualizerScene *>(d_ptr->scene);
    const double f = scene->xToFrequency(scenePos.x());
    // A click stores the level it names or nothing: a level the channel
    // cannot play at its gain takes no point, and the plot says why.
    const std::optional<double> plotted = scene->clickedMagnitude(scene->yToDb(scenePos.y()));
    if (!plotted)
        return nullptr;
    const double m = *plotted;
    const QPointF position(scenePos.x(), scene->dbToY(m, true));
    EqualizerPointHandle model;
    if (d_ptr->mode != 0) {
        if (SpeakerModel *speaker = DspModel::instance()->currentSpeaker())
            model = speaker->addEqualizerPoint(f, m, DefaultQ, DefaultQ, EqualizerPointModel::Peaking);
    } else if (EqualizerPointListModel *list = masterList()) {
        // Without notify: the list's pointAdded would rebuild every item of
        // the scene during the add, and this item would come on top of them.
        model = list->addPoint(f, m, DefaultQ, DefaultQ, EqualizerPointModel::Peaking, false);
    }
    // Empty when the list is full (or there is nothing to add to).
    if (model.expired())
        return nullptr;
    auto *point = new EqualizerScenePoint(model, scene, position);
    appendPoint(point);
    return point;
}

void EqualizerSceneList::deletePoint(AbstractCurveScenePoint *point)
{
    auto *eqPoint = dynamic_cast<EqualizerScenePoint *>(point);
    if (!eqPoint)
        return;
    const EqualizerPointHandle model = eqPoint->pointModel();
    if (d_ptr->mode != 0) {
        if (SpeakerModel *speaker = DspModel::instance()->currentSpeaker())
            speaker->removeEqualizerPoint(model);
    } else if (EqualizerPointListModel *list = masterList()) {
        list->removePoint(model, true);
    }
    AbstractCurveSceneList::deletePoint(point);
}

void EqualizerSceneList::replacePoints()
{
    for (AbstractCurveScenePoint *point : snapshot()) {
        if (auto *eqPoint = dynamic_cast<EqualizerScenePoint *>(point))
            eqPoint->moveToModel();
    }
}

void EqualizerSceneList::buildPolygon()
{
    auto *scene = static_cast<EqualizerScene *>(d_ptr->scene);
    QList<QPointF> &polygon = d_ptr->polygon;
    {
        std::lock_guard guard(*this);
        polygon.clear();
    }
    if (!d_ptr->pointListModel)
        return;
    const vndsp::model::DrawnCurve drawn = d_ptr->pointListModel->drawnCurve();
    QList<QPointF> built;
    built.reserve(static_cast<qsizetype>(drawn.size()));
    // Drawn through every corner the model gives, at its own frequency: the
    // logarithmic grid alone would cut a narrow section's depth and the
    // curve between its bins short.
    for (const vndsp::model::CurveVertex &vertex : drawn)
        built.append(QPointF(scene->frequencyToX(vertex.hz), scene->dbToY(vertex.db, true)));
    std::lock_guard guard(*this);
    polygon.swap(built);
}
