/*
 * Draws the cabin with distance crosshairs and ties them to the model's current speaker. Model
 * signals reach the view, which sets the scene's active state and speaker location; the scene
 * hands the location on to its crosshairs. In the other direction, the scene's crossHairsMoved
 * signal brings a distance to the view, which has it converted to a delay and stores that in the
 * bound speaker. The pop-up is built on demand, and two file-level variables let only one show at
 * a time.
 */
#include "scenes/time_align_scene.h"

#include "base/debug_trace.h"
#include "connect/abstract_connect.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "scenes/cabin_crosshairs.h"
#include "scenes/cabin_scene_p.h"
#include "scenes/graphics_views_p.h"
#include "scenes/scene_connection.h"
#include "scenes/time_align_delay_form.h"
#include "scenes/ui_time_align_scene_popup.h"

#include <QGraphicsSceneMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;

namespace {

// The capability flag of time alignment.
constexpr uint32_t TimeAlignCapability = 0x4;
// Taken off each side of the scene rectangle: a 400 by 300 scene at the origin leaves the
// crosshairs 394 by 294, starting at (3, 3).
constexpr int CrosshairsInset = 3;

bool speakerEnabled(DspModel *model, DspModel::SpeakerType type)
{
    return type != DspModel::NoSpeaker && (model->enabledSpeakers() & DspModel::speakerBit(type));
}

} // namespace

class TimeAlignScenePrivate : public AbstractCabinScenePrivate
{
public:
    // Kept in the scene as well as in the crosshairs, because the view sets a location before the
    // crosshairs need exist; createCrosshairs passes the stored value on.
    int speakerLocation = DspModel::NoLocation;
};

TimeAlignScene::TimeAlignScene(bool flag, bool, QObject *parent)
    : AbstractCabinScene(new TimeAlignScenePrivate, flag, parent)
{
    // The pop-up shows only on demand: built then, for a host still there.
    if (auto *host = qobject_cast<QWidget *>(parent))
        setPopupFactory([this, guarded = QPointer<QWidget>(host)]() -> AbstractCabinScenePopup * {
            // Null when the host widget has been deleted since the factory was set, so no pop-up
            // is built without its parent.
            return guarded ? new TimeAlignScenePopup(this, guarded) : nullptr;
        });
    connect(DspModel::instance()->timeAlign(-1), &TimeAlignModel::distanceMeasurementSystemChanged, this,
            &TimeAlignScene::onUnitsChanged, Qt::DirectConnection);
}

TimeAlignScene::~TimeAlignScene() = default;

int TimeAlignScene::speakerLocation() const
{
    return static_cast<TimeAlignScenePrivate *>(cabinPart())->speakerLocation;
}

void TimeAlignScene::setSpeakerLocation(int location)
{
    auto *d = static_cast<TimeAlignScenePrivate *>(cabinPart());
    if (d->speakerLocation == location)
        return;
    d->speakerLocation = location;
    if (TimeAlignCrosshairs *crosshairs = timeAlignCrosshairs())
        crosshairs->setSpeakerLocation(location);
}

TimeAlignCrosshairs *TimeAlignScene::timeAlignCrosshairs() const
{
    // The cast relies on createCrosshairs having installed a TimeAlignCrosshairs. Before that the
    // result is null, so callers test it.
    return static_cast<TimeAlignCrosshairs *>(crosshairs());
}

void TimeAlignScene::createCrosshairs()
{
    if (crosshairs()) {
        debugTrace(this, "Time align crosshairs have already been allocated!");
        return;
    }
    // The crosshairs keep this rectangle when a view later resizes the scene.
    const QRectF area =
        sceneRect().adjusted(CrosshairsInset, CrosshairsInset, -CrosshairsInset, -CrosshairsInset);
    auto *item = new TimeAlignCrosshairs(this, area, 0);
    setCrosshairs(item);
    addItem(item);
    item->setSpeakerLocation(speakerLocation());
    // A flagged scene's crosshairs take on the current active state as soon as they are made.
    if (flag())
        item->setVisibleAnimated(active());
}

void TimeAlignScene::refresh()
{
    if (flag())
        setActive(false);
}

void TimeAlignScene::mousePressEvent(QGraphicsSceneMouseEvent *)
{
    if (flag())
        setActive(false);
}

void TimeAlignScene::onUnitsChanged()
{
    if (TimeAlignCrosshairs *crosshairs = timeAlignCrosshairs())
        crosshairs->updateMaxDistance();
}

class TimeAlignGraphicsViewPrivate : public AbstractGraphicsViewPrivate
{
public:
    // Guarded: a speaker that is deleted reads as none.
    QPointer<SpeakerModel> speaker;
};

namespace {

// Holds because the view's constructor hands the base class a TimeAlignGraphicsViewPrivate.
TimeAlignGraphicsViewPrivate *viewPart(AbstractGraphicsViewPrivate *d)
{
    return static_cast<TimeAlignGraphicsViewPrivate *>(d);
}

} // namespace

TimeAlignGraphicsView::TimeAlignGraphicsView(QGraphicsScene *scene, QWidget *parent)
    : AbstractGraphicsView(new TimeAlignGraphicsViewPrivate, scene, parent)
{
    DspModel *model = DspModel::instance();
    viewPart(d_ptr)->speaker = model->currentSpeaker();
    setStyleSheet(QStringLiteral("background: transparent; border:transparent"));
    TimeAlignScene *timeAlign = timeAlignScene();
    if (timeAlign) {
        timeAlign->setSpeakerLocation(DspModel::speakerLocation(model->currentSpeakerType()));
        // qOverload picks the signal that carries the distance, as the scene class also exposes
        // the base class's crossHairsMoved.
        connect(timeAlign, qOverload<qreal>(&TimeAlignScene::crossHairsMoved), this,
                &TimeAlignGraphicsView::onCrossHairsMoved);
    }
    connect(model, &DspModel::currentSpeakerChanged, this, &TimeAlignGraphicsView::onCurrentSpeakerChanged);
    connect(model, &DspModel::profileChanged, this, &TimeAlignGraphicsView::onCurrentSpeakerChanged);
    connect(model, &DspModel::loaded, this, &TimeAlignGraphicsView::onCurrentSpeakerChanged);
    connect(model, &DspModel::speakerEnabled, this, &TimeAlignGraphicsView::onSpeakerEnabled);
    connect(model, &DspModel::speakerDisabled, this, &TimeAlignGraphicsView::onSpeakerDisabled);
}

TimeAlignScene *TimeAlignGraphicsView::timeAlignScene() const
{
    return qobject_cast<TimeAlignScene *>(d_ptr->scene);
}

SpeakerModel *TimeAlignGraphicsView::speaker() const
{
    return viewPart(d_ptr)->speaker.data();
}

void TimeAlignGraphicsView::onCurrentSpeakerChanged()
{
    TimeAlignScene *scene = timeAlignScene();
    if (!scene)
        return;
    // A connected product without time alignment keeps the scene inactive
    // and the speaker bound as it was.
    const vndsp::connect::AbstractConnect *connection = sceneConnection();
    // Applies only while connected; offline, the scene can be active whatever the flags. Flags of
    // 0x5 contain the 0x4 bit and go on, while 0x3 does not and stops here.
    if (connection && connection->isConnected() && !(connection->productFlags() & TimeAlignCapability)) {
        scene->setActive(false);
        return;
    }
    DspModel *model = DspModel::instance();
    TimeAlignGraphicsViewPrivate *d = viewPart(d_ptr);
    // A deleted speaker reads as null here, and Qt has already dropped its connections.
    if (d->speaker)
        disconnect(d->speaker, &SpeakerModel::timeAlignDelayChanged, this,
                   &TimeAlignGraphicsView::onTimeAlignChanged);
    d->speaker = model->currentSpeaker();
    if (d->speaker)
        connect(d->speaker, &SpeakerModel::timeAlignDelayChanged, this,
                &TimeAlignGraphicsView::onTimeAlignChanged, Qt::UniqueConnection);
    const DspModel::SpeakerType type = model->currentSpeakerType();
    if (speakerEnabled(model, type)) {
        // The order matters for a flagged scene: refresh makes it inactive again, so it must come
        // after setActive(true). Without the flag refresh changes nothing and the scene stays
        // active.
        scene->setActive(true);
        scene->setSpeakerLocation(DspModel::speakerLocation(type));
        scene->refresh();
    } else {
        scene->setActive(false);
    }
}

void TimeAlignGraphicsView::onTimeAlignChanged() {}

void TimeAlignGraphicsView::onSpeakerDisabled()
{
    if (TimeAlignScene *scene = timeAlignScene())
        scene->setActive(false);
}

void TimeAlignGraphicsView::onSpeakerEnabled()
{
    TimeAlignScene *scene = timeAlignScene();
    if (!scene)
        return;
    // The location is set before the scene turns active, so the crosshairs do not appear at an old
    // anchor.
    if (const SpeakerModel *bound = speaker())
        scene->setSpeakerLocation(DspModel::speakerLocation(bound->speakerType()));
    scene->setActive(true);
}

// Without a bound speaker the move is dropped. The conversion is left to the model's
// delayForDistance, so the view needs no knowledge of the unit.
void TimeAlignGraphicsView::onCrossHairsMoved(qreal distance)
{
    SpeakerModel *bound = speaker();
    if (!bound)
        return;
    bound->setTimeAlignDelay(DspModel::instance()->timeAlign(-1)->delayForDistance(distance));
}

namespace {

// Whether a TimeAlignScenePopup of the process is shown, and which one
// was shown last.
bool shownPopup = false;
// Only compared with this in the destructor, never dereferenced.
const TimeAlignScenePopup *shownBy = nullptr;

} // namespace

class TimeAlignScenePopupPrivate
{
public:
    Ui::TimeAlignScenePopup ui;
    QPushButton *closeButton = nullptr;
};

TimeAlignScenePopup::TimeAlignScenePopup(TimeAlignScene *scene, QWidget *parent)
    : AbstractCabinScenePopup(scene, parent)
    , d(std::make_unique<TimeAlignScenePopupPrivate>())
{
    d->ui.setupUi(this);
    d->closeButton = new QPushButton(this);
    d->closeButton->setObjectName(QStringLiteral("closeButton"));
    // Closing goes through this class's setVisible, which clears the shared state so that another
    // pop-up can show.
    connect(d->closeButton, &QPushButton::clicked, this, [this] { setVisible(false); });
    d->ui.frame->stackUnder(d->closeButton);
    d->closeButton->show();
}

TimeAlignScenePopup::~TimeAlignScenePopup()
{
    // QWidget's destructor hides without reaching setVisible: a pop-up that
    // goes while shown would otherwise keep every other one from showing.
    if (shownBy == this) {
        shownPopup = false;
        shownBy = nullptr;
    }
}

QPushButton *TimeAlignScenePopup::closeButton() const
{
    return d->closeButton;
}

TimeAlignDelayForm *TimeAlignScenePopup::delayForm() const
{
    return d->ui.timeAlignForm;
}

bool TimeAlignScenePopup::popupShown()
{
    return shownPopup;
}

// With pop-up A shown, a show of B returns at once and leaves the shared state with A; after A
// hides, B can show. A second show of A itself is ignored too.
void TimeAlignScenePopup::setVisible(bool visible)
{
    if (visible && shownPopup)
        return;
    AbstractCabinScenePopup::setVisible(visible);
    shownPopup = visible;
    shownBy = visible ? this : nullptr;
}

// The test covers a resize that comes before the constructor has made the button. With a frame 200
// wide, the button's left edge lands at x = 200.
void TimeAlignScenePopup::resizeEvent(QResizeEvent *event)
{
    AbstractCabinScenePopup::resizeEvent(event);
    // Over the frame's top-right corner.
    if (d && d->closeButton)
        d->closeButton->move(d->ui.frame->width(), 3);
}
