#include "editor_test_support.h"
#include "scene_connection_harness.h"

#include "editors/equalizer_editor_form.h"
#include "model/dsp_converter.h"
#include "model/master_model.h"
#include "protocol/vnp_dsp_settings.h"
#include "scenes/curve_plots.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_gain_handle.h"
#include "scenes/equalizer_scene.h"
#include "scenes/graphics_views.h"
#include "widgets/action_tool_button.h"
#include "widgets/improved_slider.h"

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

class EqualizerEditor : public EditorTest
{
protected:
    // The channel speaker of the checks: FrontLeftMidrange mapped to output 1
    // and current.
    SpeakerModel *mappedMidrange()
    {
        model->mapSpeaker(DspModel::FrontLeftMidrange, 0, true);
        model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
        return model->currentSpeaker();
    }

    static void addPoints(vndsp::model::EqualizerPointListModel *list, std::initializer_list<double> hz,
                          double dB = 2)
    {
        for (double f : hz)
            list->addPoint(f, dB, 2, 2, EqualizerPointModel::Peaking, true);
    }

    // A form shown at its design size with its fade finished, its view laid
    // out and the curves computed.
    std::unique_ptr<EqualizerEditorForm> shownForm(int mode, QSize size = QSize(1169, 253))
    {
        auto form = std::make_unique<EqualizerEditorForm>(mode);
        form->resize(size);
        form->setVisible(true);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form->graphicsEffect(); }, 5000));
        EXPECT_TRUE(settle());
        return form;
    }

    static EqualizerScene *sceneOf(const EqualizerEditorForm &form)
    {
        return form.findChild<EqualizerScene *>();
    }
    static EqualizerGraphicsView *viewOf(const EqualizerEditorForm &form)
    {
        return form.findChild<EqualizerGraphicsView *>();
    }

    // The scene's point items in list order.
    static std::vector<EqualizerScenePoint *> pointsOf(const EqualizerEditorForm &form)
    {
        std::vector<EqualizerScenePoint *> out;
        for (AbstractCurveScenePoint *point : sceneOf(form)->pointList()->snapshot())
            out.push_back(dynamic_cast<EqualizerScenePoint *>(point));
        return out;
    }

    // Selects the point alone, as a click on it would.
    static void select(const EqualizerEditorForm &form, EqualizerScenePoint *point)
    {
        sceneOf(form)->clearSelection();
        point->setSelected(true);
    }

    static std::vector<double> frequencies(const vndsp::model::EqualizerPointListModel *list)
    {
        std::vector<double> out;
        for (const vndsp::model::SharedPoint &point : list->points())
            out.push_back(std::static_pointer_cast<EqualizerPointModel>(point)->frequency());
        return out;
    }

    static QStringList menuTexts(const EqualizerEditorForm &form)
    {
        QStringList texts;
        for (QAction *action : child<ActionToolButton>(&form, "copyEqActionButton")->menu()->actions())
            texts << (qobject_cast<QWidgetAction *>(action) ? QStringLiteral("<title>") : action->text());
        return texts;
    }
    static void trigger(const EqualizerEditorForm &form, int id)
    {
        QAction *action = child<ActionToolButton>(&form, "copyEqActionButton")->registeredAction(id);
        ASSERT_NE(action, nullptr);
        action->trigger();
    }
};

} // namespace

TEST_F(EqualizerEditor, AClickOnTheGridCreatesAndBindsAPointThatTheBoxesEdit)
{
    mappedMidrange();
    auto form = shownForm(1);
    EqualizerScene *scene = sceneOf(*form);
    EqualizerGraphicsView *view = viewOf(*form);
    auto *frequency = child<QDoubleSpinBox>(form.get(), "frequencySpinBox");
    ASSERT_EQ(scene->pointCount(), 0);

    const QPoint at = view->mapFromScene(QPointF(scene->frequencyToX(300), scene->dbToY(4, true)));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(scene->pointCount(), 1);
    EqualizerScenePoint *point = pointsOf(*form).front();
    const std::shared_ptr<EqualizerPointModel> pointModel = point->pointModel().lock();
    ASSERT_TRUE(pointModel);
    EXPECT_NEAR(frequency->value(), pointModel->frequency(), 0.005);
    EXPECT_NEAR(pointModel->frequency(), 300, 30);
    for (const char *name :
         {"frequencySpinBox", "magnitudeSpinBox", "qFactorLeftSpinBox", "qFactorRightSpinBox"})
        EXPECT_TRUE(child<QWidget>(form.get(), name)->isEnabled()) << name;
    EXPECT_TRUE(child<QToolButton>(form.get(), "deleteButton")->isEnabled());
    EXPECT_TRUE(child<QFrame>(form.get(), "eqButtonFrame")->isEnabled());

    typeInto(frequency, "1000");
    EXPECT_NEAR(pointModel->frequency(), 300, 30);
    QTest::keyClick(frequency, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(pointModel->frequency(), 1000);
    EXPECT_NEAR(point->pos().x(), scene->frequencyToX(1000), 1e-9);

    auto *handle = form->findChild<EqualizerGainHandle *>();
    EXPECT_EQ(handle->minimumHeight(), view->viewport()->height());
    form->resize(1169, 353);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->viewport()->height() > 213; }, 5000));
    EXPECT_EQ(handle->minimumHeight(), view->viewport()->height());
    EXPECT_EQ(handle->maximumHeight(), view->viewport()->height());
}

TEST_F(EqualizerEditor, CoarseGainSettlesOnTheSlidersTicksEverywhere)
{
    model->setVersion(201);
    SpeakerModel *speaker = mappedMidrange();
    auto form = shownForm(1);
    auto *gain = child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox");
    EXPECT_DOUBLE_EQ(gain->singleStep(), 0.1);
    harness->setConnectedState(true);
    EXPECT_DOUBLE_EQ(gain->singleStep(), 0.5);

    auto *handle = form->findChild<EqualizerGainHandle *>();
    ASSERT_DOUBLE_EQ(handle->gainDb(), 0);
    commit(gain, "0.3");
    EXPECT_DOUBLE_EQ(speaker->gainDb(), 0.5);
    EXPECT_DOUBLE_EQ(gain->value(), 0.5);
    EXPECT_DOUBLE_EQ(handle->gainDb(), 0.5);
    EXPECT_DOUBLE_EQ(sceneOf(*form)->gainDb(), 0.5);

    // A gain that rounds to the slider's present tick snaps back in the box
    // and the curve too.
    commit(gain, "0.6");
    EXPECT_DOUBLE_EQ(speaker->gainDb(), 0.5);
    EXPECT_DOUBLE_EQ(gain->value(), 0.5);
    EXPECT_DOUBLE_EQ(sceneOf(*form)->gainDb(), 0.5);
}

TEST_F(EqualizerEditor, TheLevelBoxShowsMagnitudePlusGain)
{
    SpeakerModel *speaker = mappedMidrange();
    speaker->setGainDb(2);
    addPoints(speaker->equalizer(), {1000}, -3);
    auto form = shownForm(1);
    auto *level = child<QDoubleSpinBox>(form.get(), "magnitudeSpinBox");
    EqualizerScenePoint *point = pointsOf(*form).front();
    select(*form, point);
    const std::shared_ptr<EqualizerPointModel> pointModel = point->pointModel().lock();
    EXPECT_DOUBLE_EQ(level->value(), -1);

    commit(level, "0");
    EXPECT_DOUBLE_EQ(pointModel->magnitude(), -2);

    commit(child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox"), "3");
    EXPECT_DOUBLE_EQ(speaker->gainDb(), 3);
    EXPECT_DOUBLE_EQ(level->value(), 1);
    EXPECT_DOUBLE_EQ(pointModel->magnitude(), -2);
}

TEST_F(EqualizerEditor, InMasterModeTheGainBoxWritesTheMasterGain)
{
    mappedMidrange();
    model->master(-1)->setGainDb(-2);
    auto form = shownForm(0);
    // Box and slider show the master's gain before any load.
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox")->value(), -2);
    EXPECT_EQ(form->findChild<EqualizerGainHandle *>()->slider()->value(), -20);
    commit(child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox"), "1.5");
    EXPECT_DOUBLE_EQ(model->master(-1)->gainDb(), 1.5);
    EXPECT_DOUBLE_EQ(model->currentSpeaker()->gainDb(), 0);
    EXPECT_TRUE(child<QCheckBox>(form.get(), "watermarkCheckbox")->isHidden());
}

TEST_F(EqualizerEditor, PointControlsWithoutAPointAndAfterClearingAll)
{
    SpeakerModel *speaker = mappedMidrange();
    auto empty = std::make_unique<EqualizerEditorForm>(1);
    for (const char *name :
         {"frequencySpinBox", "magnitudeSpinBox", "qFactorLeftSpinBox", "qFactorRightSpinBox"}) {
        const auto *box = child<QDoubleSpinBox>(empty.get(), name);
        EXPECT_DOUBLE_EQ(box->value(), box->minimum() > 0 ? 0.05 : 0.0) << name;
        EXPECT_FALSE(box->isEnabled()) << name;
    }
    EXPECT_FALSE(child<QToolButton>(empty.get(), "deleteButton")->isEnabled());
    auto *mirror = child<QCheckBox>(empty.get(), "qFactorLeftRightMirrorCheckBox");
    EXPECT_FALSE(mirror->isChecked());
    EXPECT_FALSE(mirror->isEnabled());
    EXPECT_FALSE(child<QFrame>(empty.get(), "eqButtonFrame")->isEnabled());
    empty.reset();

    addPoints(speaker->equalizer(), {200, 1000, 5000});
    auto form = shownForm(1);
    auto *frame = child<QFrame>(form.get(), "eqButtonFrame");
    select(*form, pointsOf(*form)[1]);
    EXPECT_TRUE(frame->isEnabled());
    child<QToolButton>(form.get(), "clearButton")->click();
    EXPECT_EQ(speaker->equalizer()->count(), 0u);
    // The empty selection was announced before the list emptied; the frame
    // follows at the next refresh.
    EXPECT_TRUE(frame->isEnabled());
    form->onPointSelected(nullptr);
    EXPECT_FALSE(frame->isEnabled());
}

TEST_F(EqualizerEditor, AClearedSelectionNoLongerFollowsThePoint)
{
    SpeakerModel *speaker = mappedMidrange();
    addPoints(speaker->equalizer(), {200, 1000});
    auto form = shownForm(1);
    auto *frequency = child<QDoubleSpinBox>(form.get(), "frequencySpinBox");
    EqualizerScenePoint *point = pointsOf(*form).front();
    select(*form, point);
    EXPECT_DOUBLE_EQ(frequency->value(), 200);
    sceneOf(*form)->clearSelection();
    EXPECT_DOUBLE_EQ(frequency->value(), 0);
    point->pointModel().lock()->setFrequency(400);
    EXPECT_DOUBLE_EQ(frequency->value(), 0);
}

TEST_F(EqualizerEditor, MirroredListsKeepBothQsEqualForEveryPoint)
{
    SpeakerModel *speaker = mappedMidrange();
    addPoints(speaker->equalizer(), {200, 1000, 5000});
    // The points were in the list before the mode came on: their own mirror
    // flags stay off.
    model->setModelOption(DspModel::OptionBiquadEq, true);
    ASSERT_EQ(speaker->equalizer()->listMode(), 2);
    auto form = shownForm(1);
    auto *mirror = child<QCheckBox>(form.get(), "qFactorLeftRightMirrorCheckBox");
    auto *qLeft = child<QDoubleSpinBox>(form.get(), "qFactorLeftSpinBox");
    auto *qRight = child<QDoubleSpinBox>(form.get(), "qFactorRightSpinBox");
    double q = 2.5;
    for (EqualizerScenePoint *point : pointsOf(*form)) {
        select(*form, point);
        const std::shared_ptr<EqualizerPointModel> pointModel = point->pointModel().lock();
        EXPECT_TRUE(mirror->isChecked());
        EXPECT_FALSE(mirror->isEnabled());
        EXPECT_FALSE(pointModel->qLeftRightMirror());
        commit(qLeft, QString::number(q));
        EXPECT_DOUBLE_EQ(pointModel->qLeft(), q);
        EXPECT_DOUBLE_EQ(pointModel->qRight(), q);
        EXPECT_DOUBLE_EQ(qRight->value(), q);
        q += 1;
    }

    // A speaker list in the plain mode: the box is unchecked and enabled, and
    // a Q edit changes one side.
    model->mapSpeaker(DspModel::FrontRightMidrange, 1, true);
    SpeakerModel *plain = model->speaker(DspModel::FrontRightMidrange);
    plain->equalizer()->setListMode(1);
    addPoints(plain->equalizer(), {800});
    model->setCurrentSpeakerType(DspModel::FrontRightMidrange);
    EXPECT_FALSE(mirror->isChecked());
    EXPECT_TRUE(mirror->isEnabled());
    select(*form, pointsOf(*form).front());
    commit(qRight, "4");
    const std::shared_ptr<EqualizerPointModel> plainPoint = pointsOf(*form).front()->pointModel().lock();
    EXPECT_DOUBLE_EQ(plainPoint->qRight(), 4);
    EXPECT_DOUBLE_EQ(plainPoint->qLeft(), 2);
    // Its own mirror flag is written by the box and then honoured.
    mirror->click();
    EXPECT_TRUE(plainPoint->qLeftRightMirror());
    commit(qRight, "5");
    EXPECT_DOUBLE_EQ(plainPoint->qLeft(), 5);
}

TEST_F(EqualizerEditor, CopyMenuOfTheChannelEditor)
{
    SpeakerModel *speaker = mappedMidrange();
    model->mapSpeaker(DspModel::FrontLeftTweeter, 1, true);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    addPoints(speaker->equalizer(), {150, 2500});
    addPoints(model->speaker(DspModel::FrontLeftTweeter)->equalizer(), {9000});
    auto form = std::make_unique<EqualizerEditorForm>(1);
    EXPECT_EQ(menuTexts(*form), QStringList({"<title>", "Copy To All", "Master"}));

    trigger(*form, 0);
    EXPECT_EQ(frequencies(model->master(-1)->equalizer()), (std::vector<double>{150, 2500}));
    EXPECT_EQ(frequencies(model->speaker(DspModel::FrontLeftTweeter)->equalizer()),
              (std::vector<double>{9000}));

    addPoints(speaker->equalizer(), {6000});
    trigger(*form, -1);
    const std::vector<double> all{150, 2500, 6000};
    EXPECT_EQ(frequencies(model->master(-1)->equalizer()), all);
    EXPECT_EQ(frequencies(model->speaker(DspModel::FrontLeftTweeter)->equalizer()), all);
    // Rebuilding the menu after the copy keeps it as it was.
    EXPECT_EQ(menuTexts(*form), QStringList({"<title>", "Copy To All", "Master"}));
}

TEST_F(EqualizerEditor, CopyMenuOfTheMasterEditor)
{
    mappedMidrange();
    model->mapSpeaker(DspModel::FrontLeftTweeter, 1, true);
    addPoints(model->master(-1)->equalizer(), {100, 4000});
    auto form = std::make_unique<EqualizerEditorForm>(0);
    EXPECT_EQ(menuTexts(*form), QStringList({"<title>"}));
    emit model->loaded();
    EXPECT_EQ(menuTexts(*form), QStringList({"<title>", "Copy To All"}));

    trigger(*form, -1);
    for (DspModel::SpeakerType type : {DspModel::FrontLeftMidrange, DspModel::FrontLeftTweeter})
        EXPECT_EQ(frequencies(model->speaker(type)->equalizer()), (std::vector<double>{100, 4000}))
            << DspModel::speakerKeyName(type);
    EXPECT_EQ(frequencies(model->speaker(DspModel::FrontRightTweeter)->equalizer()), std::vector<double>{});
}

// A copy that would leave points out copies nothing, and the editor says
// why until the next copy.
TEST_F(EqualizerEditor, ACopyWithoutRoomForEveryPointIsRefusedAndSaysWhy)
{
    mappedMidrange();
    model->mapSpeaker(DspModel::FrontLeftTweeter, 1, true);
    vndsp::model::EqualizerPointListModel *master = model->master(-1)->equalizer();
    for (int k = 0; k < 30; ++k)
        addPoints(master, {40.0 + 10 * k});
    auto form = std::make_unique<EqualizerEditorForm>(0);
    emit model->loaded();
    auto *refusal = child<QLabel>(form.get(), "equalizerRefusalLabel");
    EXPECT_TRUE(refusal->isHidden());

    trigger(*form, -1);
    EXPECT_FALSE(refusal->isHidden());
    EXPECT_TRUE(refusal->text().contains("only 24 of the 30 points")) << refusal->text().toStdString();
    for (DspModel::SpeakerType type : {DspModel::FrontLeftMidrange, DspModel::FrontLeftTweeter})
        EXPECT_EQ(frequencies(model->speaker(type)->equalizer()), std::vector<double>{})
            << DspModel::speakerKeyName(type);

    master->clear(true);
    addPoints(master, {100, 4000});
    trigger(*form, -1);
    EXPECT_TRUE(refusal->isHidden());
    EXPECT_EQ(frequencies(model->speaker(DspModel::FrontLeftTweeter)->equalizer()),
              (std::vector<double>{100, 4000}));
}

TEST_F(EqualizerEditor, TheWatermarkBoxFollowsTheSpeakersGroup)
{
    SpeakerModel *midrange = mappedMidrange();
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->enableSpeaker(DspModel::CenterMidrange);
    addPoints(midrange->equalizer(), {1000});
    auto form = shownForm(1);
    auto *watermark = child<QCheckBox>(form.get(), "watermarkCheckbox");
    ASSERT_TRUE(watermark->isEnabled());
    watermark->click();
    ASSERT_TRUE(settle());
    QGraphicsPathItem *watermarkPath = sceneOf(*form)->watermarkPlot()->pathItem();
    EXPECT_TRUE(watermarkPath->isVisible());

    model->setCurrentSpeakerType(DspModel::CenterMidrange);
    EXPECT_FALSE(watermark->isChecked());
    EXPECT_FALSE(watermark->isEnabled());

    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(watermark->isChecked());
    EXPECT_TRUE(watermark->isEnabled());
    EXPECT_TRUE(watermarkPath->isVisible());
}

TEST_F(EqualizerEditor, AShowRightAfterAShowOfAnyEditorIsImmediate)
{
    mappedMidrange();
    EqualizerEditorForm first(1);
    EqualizerEditorForm second(0);
    // The flag is shared by every editor: start from a hide.
    first.setVisible(false);
    const auto fading = [](const QWidget &form) {
        return qobject_cast<QGraphicsOpacityEffect *>(form.graphicsEffect()) != nullptr;
    };

    first.setVisible(true);
    EXPECT_TRUE(first.isVisible());
    EXPECT_TRUE(fading(first));
    second.setVisible(true);
    EXPECT_TRUE(second.isVisible());
    EXPECT_FALSE(fading(second));
    first.setVisible(false);
    EXPECT_TRUE(fading(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isHidden(); }, 5000));
    second.setVisible(true);
    EXPECT_TRUE(fading(second));
}

TEST_F(EqualizerEditor, NoCurrentSpeakerChangesNothing)
{
    SpeakerModel *speaker = mappedMidrange();
    addPoints(speaker->equalizer(), {500});
    EqualizerEditorForm form(1);
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    trigger(form, 0);
    trigger(form, -1);
    emit model->loaded();
    harness->setConnectedState(true);
    commit(child<QDoubleSpinBox>(&form, "gainDbDoubleSpinBox"), "2");
    EXPECT_DOUBLE_EQ(speaker->gainDb(), 0);
    EXPECT_EQ(model->master(-1)->equalizer()->count(), 0u);
    EXPECT_EQ(speaker->equalizer()->count(), 1u);
}

namespace {

// The device of the gain checks: a block read from it loaded into the model,
// FrontLeftMidrange on output 1, and the channel and master gains it reports;
// then the block as the device holds it after the model's pending writes.
class EqualizerOnDevice : public EqualizerEditor
{
protected:
    static constexpr int Channel = 0;

    void loadDevice(double gain)
    {
        block = std::make_unique<VnpDspSettings>();
        block->channelCount = 12;
        vnp_dsp_settings_init(block.get());
        block->version = 212;
        block->presetCount = 4;
        block->channelSpeaker[Channel] = DspModel::FrontLeftMidrange;
        const auto raw = static_cast<uint16_t>(VNP_DSP_GAIN_0DB + gain * 512);
        block->channels[Channel][0].gain = raw;
        block->presets[0].masterGain = raw;
        converter = std::make_unique<vndsp::model::VnpDspModelConverter>(block.get());
        converter->headerToModel();
        ASSERT_TRUE(converter->toModel(true, true));
        model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
        ASSERT_DOUBLE_EQ(model->currentSpeaker()->gainDb(), gain);
        ASSERT_DOUBLE_EQ(model->master(-1)->gainDb(), gain);
    }

    // The curves computed and delivered.
    bool settleCurves()
    {
        const bool idle = settle();
        QCoreApplication::processEvents();
        return idle;
    }

    void writeDevice()
    {
        vndsp::model::DspWriteRequest out;
        converter->allFromModel(out, false);
    }

    static QGraphicsPathItem *curveOf(const EqualizerScene &scene)
    {
        for (QGraphicsItem *item : scene.items()) {
            auto *path = dynamic_cast<QGraphicsPathItem *>(item);
            if (path && item->zValue() == 2)
                return path;
        }
        return nullptr;
    }

    // The y of the drawn curve at x, between the path's corners.
    static double curveYAt(const QGraphicsPathItem &curve, double x)
    {
        const QPainterPath path = curve.path();
        for (int i = 1; i < path.elementCount(); ++i) {
            const QPointF a = path.elementAt(i - 1);
            const QPointF b = path.elementAt(i);
            if (a.x() <= x && x <= b.x() && b.x() > a.x())
                return a.y() + (b.y() - a.y()) * (x - a.x()) / (b.x() - a.x());
        }
        return std::nan("");
    }

    // What the device plays at a frequency from what the block holds: the
    // master's curve, or the channel's curve times its sections, read
    // between the curve's bins.
    double playedDb(int mode, double hz) const
    {
        const int16_t *bins = mode == 0 ? block->presets[0].masterBins : block->channels[Channel][0].bins;
        const double x =
            std::clamp(hz / (24000.0 / vndsp::model::GridSize), 0.0, vndsp::model::GridSize - 1.0);
        const int j = std::min(int(x), vndsp::model::GridSize - 2);
        const auto binDb = [&](int k) { return converter->decodeGain(static_cast<uint16_t>(bins[k])); };
        double db = binDb(j) + (binDb(j + 1) - binDb(j)) * (x - j);
        if (mode != 0) {
            const VnpDspChannel &ch = block->channels[Channel][0];
            const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * hz / 48000.0);
            for (int k = 0; k < ch.biquadCount; ++k) {
                const std::complex<double> h =
                    (double(ch.biquadB[k][0]) + double(ch.biquadB[k][1]) * z1 +
                     double(ch.biquadB[k][2]) * z1 * z1) /
                    (1.0 + double(ch.biquadA[k][0]) * z1 + double(ch.biquadA[k][1]) * z1 * z1);
                db += 20 * std::log10(std::abs(h));
            }
        }
        return db;
    }

    // The curve drawn at the point's frequency shows what the device plays
    // there within 1 dB (a level the device cannot play is drawn as it
    // plays), or both lie on the plot's floor.
    void expectCurvePlayedAtPoint(const EqualizerScene &scene, const EqualizerScenePoint &point, int mode,
                                  double gain, double hz) const
    {
        const QGraphicsPathItem *curve = curveOf(scene);
        ASSERT_NE(curve, nullptr);
        EXPECT_TRUE(curve->isVisible());
        const double floorY = scene.plotHeight() / 2;
        const double playedY = scene.dbToY(playedDb(mode, hz), true);
        const double curveY = curveYAt(*curve, point.pos().x());
        // The curve's corners are whole units, cut toward zero.
        if (playedY >= floorY - 0.5 && curveY >= floorY - 1)
            return;
        EXPECT_NEAR(scene.yToDb(playedY), scene.yToDb(curveY), 1.0)
            << "played y " << playedY << ", curve y " << curveY << ", floor " << floorY << ", gain " << gain;
    }

    // The scene's note that no level on the plot can be played.
    static QGraphicsSimpleTextItem *reachNote(const EqualizerScene &scene)
    {
        for (QGraphicsItem *item : scene.items()) {
            auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item);
            if (text && text->zValue() == 3)
                return text;
        }
        return nullptr;
    }
    static bool reachNoteShown(const EqualizerScene &scene)
    {
        const QGraphicsSimpleTextItem *note = reachNote(scene);
        return note && note->isVisible();
    }

    std::unique_ptr<VnpDspSettings> block;
    std::unique_ptr<vndsp::model::VnpDspModelConverter> converter;
};

// A click on the grid; a press on the grid dragged on; a drag of a point; a
// level typed for a point.
enum class Edit { Click, PressAndDrag, Drag, TypedLevel };

} // namespace

// At every gain the device can report, a click, a drag or a typed level
// stores no more than the level it names, within what the channel can play
// at its gain, puts the point where the curve is drawn, shows its level as
// it is and leaves the device's gain alone. At the device's floor gain no
// level on the plot can be played: a click takes no point, a drag moves a
// point the device holds sideways only and a typed level is refused.
TEST_F(EqualizerOnDevice, DrawnPointCurveModelAndDeviceAgreeAtEveryGain)
{
    struct Row
    {
        double gain;
        double level; // where the user puts the point
    };
    // The lower level lies below the level box's range: typed, it is the
    // box's minimum.
    const Row rows[] = {{-118.5, 3}, {-118.5, -26}, {-27, 6}, {-27, -26}, {0, 6}, {0, -26}, {9, 6}, {9, -26}};
    const Edit edits[] = {Edit::Click, Edit::PressAndDrag, Edit::Drag, Edit::TypedLevel};
    // The level of the point the device holds before a drag or a typed
    // level where no click can add one.
    constexpr double HeldMagnitude = 0;
    for (int mode : {1, 0}) {
        for (const Row &row : rows) {
            for (Edit edit : edits) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", gain " << row.gain << ", level "
                                                << row.level << ", edit " << int(edit));
                const double level = edit == Edit::TypedLevel ? std::max(row.level, -24.0) : row.level;
                // Below -66 dB of gain even +39 dB of magnitude plays below
                // the plot.
                const bool playable = row.gain >= -66;
                // What the device plays at that level: a typed one as it is,
                // a drawn one held to what an edit may store and the plot
                // can draw.
                double magnitude = edit == Edit::TypedLevel
                                       ? level - row.gain
                                       : std::clamp(level - row.gain, std::max(-33.0, -27 - row.gain),
                                                    std::min(39.0, 9 - row.gain));
                if (!playable)
                    magnitude = HeldMagnitude;
                loadDevice(row.gain);
                vndsp::model::EqualizerPointListModel *list =
                    mode == 0 ? model->master(-1)->equalizer() : model->currentSpeaker()->equalizer();
                if (!playable && (edit == Edit::Drag || edit == Edit::TypedLevel))
                    list->addPoint(300, HeldMagnitude, 3, 3, EqualizerPointModel::Peaking, true);
                auto form = shownForm(mode);
                EqualizerScene *scene = sceneOf(*form);
                EqualizerGraphicsView *view = viewOf(*form);
                auto *gainBox = child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox");
                auto *levelBox = child<QDoubleSpinBox>(form.get(), "magnitudeSpinBox");
                // The box shows the gain as it is; the handle stops at its end.
                EXPECT_DOUBLE_EQ(gainBox->value(), row.gain);
                EXPECT_EQ(form->findChild<EqualizerGainHandle *>()->slider()->value(),
                          std::clamp(int(std::lround(row.gain * 10)), -270, 90));
                EXPECT_DOUBLE_EQ(scene->gainDb(), row.gain);
                EXPECT_EQ(reachNoteShown(*scene), !playable);

                const auto at = [&](double hz, double dB) {
                    return view->mapFromScene(QPointF(scene->frequencyToX(hz), scene->dbToY(dB, false)));
                };
                if (edit == Edit::Click) {
                    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(1000, level));
                } else if (edit == Edit::PressAndDrag) {
                    // The new point follows the drag from where it is drawn.
                    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at(300, level));
                    QTest::mouseMove(view->viewport(), at(600, level));
                    QTest::mouseMove(view->viewport(), at(1000, level));
                    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at(1000, level));
                } else {
                    if (playable)
                        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(300, -3));
                    ASSERT_EQ(scene->pointCount(), 1);
                    select(*form, pointsOf(*form).front());
                    if (edit == Edit::Drag) {
                        const QPoint from = view->mapFromScene(pointsOf(*form).front()->pos());
                        const QPoint to = at(1000, level);
                        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
                        QTest::mouseMove(view->viewport(), (from + to) / 2);
                        QTest::mouseMove(view->viewport(), to);
                        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
                    } else {
                        commit(levelBox, QString::number(level));
                    }
                }
                ASSERT_TRUE(settleCurves());

                writeDevice();
                const VnpDspEqPoint *held =
                    mode == 0 ? block->presets[0].masterPoints : block->channels[Channel][0].points;
                const int32_t heldCount =
                    mode == 0 ? block->presets[0].masterPointCount : block->channels[Channel][0].pointCount;
                const uint16_t heldGain =
                    mode == 0 ? block->presets[0].masterGain : block->channels[Channel][0].gain;
                EXPECT_DOUBLE_EQ(converter->decodeGain(heldGain), row.gain);
                // A click whose level the channel cannot play at its gain
                // takes no point rather than one away from the pointer.
                const bool reachable = playable && std::abs(magnitude - (level - row.gain)) < 1e-9;
                if (!reachable && (edit == Edit::Click || edit == Edit::PressAndDrag)) {
                    // No point, so no magnitude above max(0, drawn level).
                    EXPECT_EQ(scene->pointCount(), 0);
                    EXPECT_EQ(list->count(), 0u);
                    EXPECT_EQ(heldCount, 0);
                    form.reset();
                    converter.reset();
                    ASSERT_TRUE(settle());
                    continue;
                }
                ASSERT_EQ(scene->pointCount(), 1);
                ASSERT_EQ(list->count(), 1u);
                EqualizerScenePoint *point = pointsOf(*form).front();
                const std::shared_ptr<EqualizerPointModel> pointModel = point->pointModel().lock();
                ASSERT_TRUE(pointModel);
                // A drag lands on whole pixels.
                const double tolerance = edit == Edit::TypedLevel || !playable ? 1e-9 : 0.5;
                EXPECT_NEAR(pointModel->magnitude(), magnitude, tolerance);
                if (edit != Edit::TypedLevel) {
                    EXPECT_NEAR(pointModel->frequency(), 1000, 20);
                }
                EXPECT_GE(pointModel->magnitude(), EqualizerScene::MinEditedMagnitudeDb);
                EXPECT_LE(pointModel->magnitude(), EqualizerScene::MaxEditedMagnitudeDb);
                EXPECT_NEAR(levelBox->value(), pointModel->magnitude() + row.gain, 0.005);
                ASSERT_EQ(heldCount, 1);
                expectCurvePlayedAtPoint(*scene, *point, mode, row.gain, pointModel->frequency());

                EXPECT_DOUBLE_EQ(held[0].magnitude, pointModel->magnitude());
                form.reset();
                converter.reset();
                ASSERT_TRUE(settle());
            }
        }
    }
}

// A sideways drag changes the frequency only, also for a point drawn on the
// plot's edge for a level beyond it; such a point keeps its level until the
// pointer moves it from that edge into the plot.
TEST_F(EqualizerOnDevice, ASidewaysDragKeepsThePointsLevel)
{
    struct Row
    {
        double gain;
        double magnitude;
    };
    // Drawn below the plot, above it, and at the device's floor.
    const Row rows[] = {{0, -30}, {9, 5}, {-118.5, 0}};
    for (int mode : {1, 0}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << mode << ", gain " << row.gain << ", magnitude " << row.magnitude);
            loadDevice(row.gain);
            vndsp::model::EqualizerPointListModel *list =
                mode == 0 ? model->master(-1)->equalizer() : model->currentSpeaker()->equalizer();
            list->addPoint(500, row.magnitude, 3, 3, EqualizerPointModel::Peaking, true);
            auto form = shownForm(mode);
            EqualizerScene *scene = sceneOf(*form);
            EqualizerGraphicsView *view = viewOf(*form);
            EqualizerScenePoint *point = pointsOf(*form).front();
            const std::shared_ptr<EqualizerPointModel> pointModel = point->pointModel().lock();
            const double edgeY = point->pos().y();
            const QPoint from = view->mapFromScene(point->pos());
            // Outward: further beyond the edge the point is drawn on.
            const int outward = row.magnitude + row.gain > 9 ? -1 : 1;

            QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
            for (int dx = 10; dx <= 40; dx += 10)
                QTest::mouseMove(view->viewport(), from + QPoint(dx, 0));
            EXPECT_NEAR(pointModel->magnitude(), row.magnitude, 0.1);
            EXPECT_GT(pointModel->frequency(), 550);
            EXPECT_DOUBLE_EQ(point->pos().y(), edgeY);
            // Beyond the edge the level stays too.
            QTest::mouseMove(view->viewport(), from + QPoint(40, 15 * outward));
            EXPECT_NEAR(pointModel->magnitude(), row.magnitude, 0.1);
            EXPECT_DOUBLE_EQ(point->pos().y(), edgeY);
            // Into the plot: the level under the point, where one can be
            // played.
            const QPoint into = from + QPoint(40, -20 * outward);
            QTest::mouseMove(view->viewport(), into);
            QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, into);
            if (row.gain >= -66) {
                EXPECT_NEAR(pointModel->magnitude(), scene->yToDb(view->mapToScene(into).y()), 0.2);
                EXPECT_NEAR(point->pos().y(), view->mapToScene(into).y(), 1);
            } else {
                EXPECT_DOUBLE_EQ(pointModel->magnitude(), row.magnitude);
                EXPECT_DOUBLE_EQ(point->pos().y(), edgeY);
            }
            form.reset();
            converter.reset();
            ASSERT_TRUE(settle());
        }
    }
}

// Where no level on the plot can be played the plot says so, with the gain
// and what to do; once the gain is raised the note goes and a click takes a
// point again.
TEST_F(EqualizerOnDevice, AtTheFloorGainThePlotSaysWhyItTakesNoPoint)
{
    for (int mode : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        loadDevice(-118.5);
        auto form = shownForm(mode);
        EqualizerScene *scene = sceneOf(*form);
        EqualizerGraphicsView *view = viewOf(*form);
        const QGraphicsSimpleTextItem *note = reachNote(*scene);
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->isVisible());
        EXPECT_TRUE(note->text().contains("-118.5 dB")) << note->text().toStdString();
        EXPECT_TRUE(note->text().contains("Raise the gain")) << note->text().toStdString();
        EXPECT_TRUE(scene->plotRect().contains(note->sceneBoundingRect().center()));
        if (mode == 1) {
            QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
            EXPECT_TRUE(form->grab().toImage().save(
                QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/equalizer_editor_floor_gain.png")));
        }
        const QPoint at = view->mapFromScene(QPointF(scene->frequencyToX(1000), scene->dbToY(-3, false)));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(scene->pointCount(), 0);

        // Just below the plot's reach, then just within it.
        commit(child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox"), "-66.1");
        EXPECT_TRUE(reachNoteShown(*scene));
        commit(child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox"), "-60");
        EXPECT_FALSE(reachNoteShown(*scene));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        // -3 dB is beyond +39 dB at -60 dB: no point, and the plot says why.
        EXPECT_EQ(scene->pointCount(), 0);
        EXPECT_TRUE(reachNoteShown(*scene));
        form.reset();
        converter.reset();
        ASSERT_TRUE(settle());
    }
}

// A point the device holds beyond what an edit may store is shown and sent
// as it is while the user changes the gain or drags it sideways, and held to
// the range once the user drags it up or down; a typed level out of reach
// is refused.
TEST_F(EqualizerOnDevice, AHeldPointOutsideTheEditableRangeStaysUntilEdited)
{
    block = nullptr;
    loadDevice(-118.5);
    model->currentSpeaker()->equalizer()->addPoint(1000, 42, 3, 3, EqualizerPointModel::Peaking, true);
    auto form = shownForm(1);
    EqualizerScenePoint *point = pointsOf(*form).front();
    select(*form, point);
    const std::shared_ptr<EqualizerPointModel> pointModel = point->pointModel().lock();
    auto *levelBox = child<QDoubleSpinBox>(form.get(), "magnitudeSpinBox");
    EXPECT_DOUBLE_EQ(levelBox->value(), 42 - 118.5);
    // Without a point the box has its own range again.
    sceneOf(*form)->clearSelection();
    EXPECT_DOUBLE_EQ(levelBox->minimum(), -24);
    select(*form, point);

    commit(child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox"), "-38");
    ASSERT_TRUE(settleCurves());
    EXPECT_DOUBLE_EQ(model->currentSpeaker()->gainDb(), -38);
    EXPECT_DOUBLE_EQ(pointModel->magnitude(), 42);
    EXPECT_DOUBLE_EQ(levelBox->value(), 4);
    writeDevice();
    expectCurvePlayedAtPoint(*sceneOf(*form), *point, 1, -38, 1000);
    EXPECT_DOUBLE_EQ(block->channels[Channel][0].points[0].magnitude, 42);
    EXPECT_DOUBLE_EQ(converter->decodeGain(block->channels[Channel][0].gain), -38);

    // +3 dB at -38 dB of gain is 41 dB of magnitude: refused, and the box
    // shows the point's level again.
    commit(levelBox, "3");
    EXPECT_DOUBLE_EQ(pointModel->magnitude(), 42);
    EXPECT_DOUBLE_EQ(levelBox->value(), 4);

    EqualizerGraphicsView *view = viewOf(*form);
    const QPoint from = view->mapFromScene(point->pos());
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(view->viewport(), from + QPoint(10, 0));
    EXPECT_DOUBLE_EQ(pointModel->magnitude(), 42);
    EXPECT_GT(pointModel->frequency(), 1000);
    QTest::mouseMove(view->viewport(), from + QPoint(10, -10));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, from + QPoint(10, -10));
    EXPECT_DOUBLE_EQ(pointModel->magnitude(), EqualizerScene::MaxEditedMagnitudeDb);
}

// Every click, drag and delete on the master curve leaves one item per point
// of the master's list, each bound to a live point.
TEST_F(EqualizerEditor, MasterCurveKeepsOneItemPerPoint)
{
    mappedMidrange();
    auto form = shownForm(0);
    EqualizerScene *scene = sceneOf(*form);
    EqualizerGraphicsView *view = viewOf(*form);
    vndsp::model::EqualizerPointListModel *list = model->master(-1)->equalizer();
    const auto expectOnePerPoint = [&](unsigned points) {
        EXPECT_EQ(list->count(), points);
        EXPECT_EQ(scene->pointCount(), int(points));
        for (EqualizerScenePoint *item : pointsOf(*form))
            EXPECT_FALSE(item->pointModel().expired());
    };
    const auto at = [&](double hz, double dB) {
        return view->mapFromScene(QPointF(scene->frequencyToX(hz), scene->dbToY(dB, true)));
    };

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(200, 3));
    ASSERT_TRUE(settle());
    expectOnePerPoint(1);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(2000, -3));
    ASSERT_TRUE(settle());
    expectOnePerPoint(2);

    const QPoint from = at(2000, -3);
    const QPoint to = at(5000, 4);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(view->viewport(), to);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
    ASSERT_TRUE(settle());
    expectOnePerPoint(2);
    // Nothing is drawn where the drag started.
    for (EqualizerScenePoint *item : pointsOf(*form))
        EXPECT_GT(QLineF(item->pos(), view->mapToScene(from)).length(), 20);

    QTest::mouseClick(child<QToolButton>(form.get(), "deleteButton"), Qt::LeftButton);
    ASSERT_TRUE(settle());
    expectOnePerPoint(1);
}

// A typed gain is taken whole, from the device's floor to its top code: "-60" never
// stops at "-6" on its way, whatever gain the box showed before.
TEST_F(EqualizerOnDevice, TheGainBoxTakesEveryGainTheDeviceHoldsAsTyped)
{
    const struct
    {
        double held;
        const char *typed;
        double stored;
    } cases[] = {{-60, "-60", -60},
                 {-60, "-61.5", -61.5},
                 {-118.5, "-100", -100},
                 {0, "-118.5", -118.5},
                 {0, "-60", -60},
                 {-30, "-6", -6},
                 // Above the slider's end, up to the device's top code.
                 {0, "9.2", 9.2},
                 {-118.5, "9.5", 9.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        loadDevice(c.held);
        auto form = shownForm(1);
        auto *box = child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox");
        QSignalSpy gains(model->currentSpeaker(), &SpeakerModel::gainDbChanged);
        commit(box, c.typed);
        EXPECT_DOUBLE_EQ(box->value(), c.stored);
        EXPECT_DOUBLE_EQ(model->currentSpeaker()->gainDb(), c.stored);
        // Nothing on the way reached the model.
        for (const QList<QVariant> &gain : gains)
            EXPECT_DOUBLE_EQ(gain.at(0).toDouble(), c.stored);
        writeDevice();
        // The device keeps gains in 1/512 dB codes.
        EXPECT_NEAR(converter->decodeGain(block->channels[Channel][0].gain), c.stored, 1.0 / 512);
        form.reset();
        converter.reset();
        ASSERT_TRUE(settle());
    }
}

// A step of the focused gain slider is one tick of the box beside it, also
// from a gain below the slider's range, where the slider stands at its end:
// the gain moves by that tick and not into the range, and never below the
// device's floor.
TEST_F(EqualizerOnDevice, ASliderStepFromBelowItsRangeMovesTheGainOneTick)
{
    const struct
    {
        double held;
        Qt::Key key;
        double stored;
    } cases[] = {{-118.5, Qt::Key_Up, -118.4}, {-118.5, Qt::Key_Down, -118.5}, {-60, Qt::Key_Up, -59.9},
                 {-60, Qt::Key_Down, -60.1},   {-10, Qt::Key_Up, -9.9},        {-10, Qt::Key_Down, -10.1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << (c.key == Qt::Key_Up ? " up" : " down"));
        loadDevice(c.held);
        auto form = shownForm(1);
        auto *slider = child<QImprovedSlider>(form.get(), "gainDbSlider");
        auto *box = child<QDoubleSpinBox>(form.get(), "gainDbDoubleSpinBox");
        slider->setFocus();
        QTest::keyClick(slider, c.key);
        EXPECT_NEAR(model->currentSpeaker()->gainDb(), c.stored, 1e-9);
        EXPECT_NEAR(box->value(), c.stored, 1e-9);
        writeDevice();
        EXPECT_NEAR(converter->decodeGain(block->channels[Channel][0].gain), c.stored, 1.0 / 512);
        form.reset();
        converter.reset();
        ASSERT_TRUE(settle());
    }
}

// A click where the gain leaves the level out of reach adds no point away
// from the pointer, in either editor: at the pointer's level or nowhere, and
// then the plot says in words which levels it takes.
TEST_F(EqualizerOnDevice, AClickOutOfReachAddsNoPointAwayFromThePointer)
{
    for (int mode : {1, 0}) {
        for (double gain : {-30.0, -45.0, -60.0, -66.0}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", gain " << gain);
            loadDevice(gain);
            auto form = shownForm(mode);
            EqualizerScene *scene = sceneOf(*form);
            EqualizerGraphicsView *view = viewOf(*form);
            ASSERT_FALSE(reachNoteShown(*scene));
            const QPoint at = view->mapFromScene(QPointF(scene->frequencyToX(1000), scene->dbToY(9, false)));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
            ASSERT_TRUE(settleCurves());
            writeDevice();
            const int32_t heldCount =
                mode == 0 ? block->presets[0].masterPointCount : block->channels[Channel][0].pointCount;
            if (scene->pointCount() == 0) {
                EXPECT_EQ(heldCount, 0);
                ASSERT_TRUE(reachNoteShown(*scene));
                const QString words = reachNote(*scene)->text();
                EXPECT_TRUE(words.contains("cannot be played")) << words.toStdString();
                EXPECT_TRUE(words.contains(QString::number(gain, 'f', 1))) << words.toStdString();
                if (mode == 1 && gain == -60) {
                    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
                    EXPECT_TRUE(form->grab().toImage().save(
                        QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/equalizer_editor_click_out_of_reach.png")));
                }
            } else {
                // Only where the top of the plot is within reach.
                EXPECT_EQ(gain, -30.0);
                ASSERT_EQ(heldCount, 1);
                const VnpDspEqPoint &held =
                    mode == 0 ? block->presets[0].masterPoints[0] : block->channels[Channel][0].points[0];
                EXPECT_NEAR(held.magnitude + gain, 9, 0.5);
                EXPECT_LE(held.magnitude, EqualizerScene::MaxEditedMagnitudeDb);
            }
            if (gain <= -60) {
                EXPECT_EQ(scene->pointCount(), 0);
            }
            // At the highest level within reach a click lands and the words
            // go.
            const double highest = std::min(9.0, EqualizerScene::MaxEditedMagnitudeDb + gain);
            const QPoint low =
                view->mapFromScene(QPointF(scene->frequencyToX(300), scene->dbToY(highest, false)));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, low);
            EXPECT_FALSE(reachNoteShown(*scene));
            form.reset();
            converter.reset();
            ASSERT_TRUE(settle());
        }
    }
}

// On a channel whose sections are all taken a curve point cannot go below
// the curve's lowest frequency, and past the box's highest it is held there:
// after a drag and after a typed number the handle, the FREQ box, the model
// and the device all hold the frequency held, not the one asked for.
TEST_F(EqualizerOnDevice, HandleAndFrequencyBoxShowTheFrequencyHeld)
{
    loadDevice(0);
    vndsp::model::EqualizerPointListModel *list = model->currentSpeaker()->equalizer();
    while (list->hasFreeSection())
        ASSERT_FALSE(
            list->addPoint(40 + 10 * list->count(), -3, 1, 1, EqualizerPointModel::Peaking, false).expired());
    const std::shared_ptr<EqualizerPointModel> pointModel =
        list->addPoint(1000, 6, 3, 3, EqualizerPointModel::Peaking, true).lock();
    ASSERT_TRUE(pointModel);
    auto form = shownForm(1);
    EqualizerScene *scene = sceneOf(*form);
    EqualizerGraphicsView *view = viewOf(*form);
    auto *frequency = child<QDoubleSpinBox>(form.get(), "frequencySpinBox");
    EqualizerScenePoint *point = nullptr;
    for (EqualizerScenePoint *item : pointsOf(*form)) {
        if (item->pointModel().lock() == pointModel)
            point = item;
    }
    ASSERT_NE(point, nullptr);
    select(*form, point);

    const auto expectHeld = [&](double hz, const char *how) {
        SCOPED_TRACE(how);
        EXPECT_DOUBLE_EQ(pointModel->frequency(), hz);
        EXPECT_NEAR(point->pos().x(), scene->frequencyToX(hz), 1e-9);
        EXPECT_DOUBLE_EQ(frequency->value(), hz);
        ASSERT_TRUE(settleCurves());
        writeDevice();
        const VnpDspChannel &ch = block->channels[Channel][0];
        const auto held = std::find_if(ch.points, ch.points + ch.pointCount,
                                       [](const VnpDspEqPoint &p) { return p.magnitude == 6; });
        ASSERT_NE(held, ch.points + ch.pointCount);
        EXPECT_DOUBLE_EQ(held->frequency, hz);
    };
    const auto drag = [&](double hz) {
        const QPoint from = view->mapFromScene(point->pos());
        const QPoint to = view->mapFromScene(QPointF(scene->frequencyToX(hz), point->pos().y()));
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
        QTest::mouseMove(view->viewport(), (from + to) / 2);
        QTest::mouseMove(view->viewport(), to);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
    };

    drag(150);
    expectHeld(500, "dragged to 150 Hz");
    for (const char *typed : {"200", "300"}) {
        typeInto(frequency, typed);
        QTest::keyClick(frequency, Qt::Key_Return);
        expectHeld(500, typed);
    }
    drag(2000);
    EXPECT_NEAR(pointModel->frequency(), 2000, 40);
    // The plot goes on to 24 kHz; the point stops at the box's highest.
    const QPoint edge = view->mapFromScene(QPointF(scene->frequencyToX(23500), point->pos().y()));
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, view->mapFromScene(point->pos()));
    QTest::mouseMove(view->viewport(), edge);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, edge);
    expectHeld(EqualizerPointModel::MaxFrequencyHz, "dragged past the highest");
}
