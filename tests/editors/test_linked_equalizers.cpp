// A linked pair of speakers holds one equalizer, whatever made the link: a
// level typed into the editor's box for a point of either side reaches the
// other side, after a tune open, a device read, "Copy To All" and "Copy EQ
// to"; and a point one side cannot hold where it is asked is held at the
// same place on both, as the frequency box and the handle show.

#include "editor_test_support.h"

#include "editors/equalizer_editor_form.h"
#include "model/config_file.h"
#include "model/dsp_converter.h"
#include "protocol/vnp_dsp_settings.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"
#include "scenes/graphics_views.h"
#include "widgets/action_tool_button.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

using vndsp::model::EqualizerPointListModel;
using vndsp::model::SharedPoint;

namespace {

constexpr auto Left = DspModel::FrontLeftMidrange;
constexpr auto Right = DspModel::FrontRightMidrange;
constexpr auto Woofer = DspModel::FrontLeftWoofer;
constexpr int LeftChannel = 1;
constexpr int RightChannel = 4;
constexpr int WooferChannel = 2;

struct PointValues
{
    double frequency;
    double magnitude;
    double qLeft;
    double qRight;
};

std::vector<PointValues> valuesOf(const SpeakerModel *speaker)
{
    std::vector<PointValues> out;
    for (const SharedPoint &shared : speaker->equalizer()->points()) {
        const auto *p = static_cast<const EqualizerPointModel *>(shared.get());
        out.push_back({p->frequency(), p->magnitude(), p->qLeft(), p->qRight()});
    }
    return out;
}

std::string describe(const std::vector<PointValues> &points)
{
    std::string text;
    for (const PointValues &p : points)
        text += std::to_string(p.frequency) + " Hz " + std::to_string(p.magnitude) + " dB; ";
    return text;
}

class LinkedEqualizers : public EditorTest
{
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        ASSERT_TRUE(folder.isValid());
    }

    void mapPair()
    {
        model->mapSpeaker(Left, LeftChannel, true);
        model->mapSpeaker(Right, RightChannel, true);
        model->mapSpeaker(Woofer, WooferChannel, true);
    }
    SpeakerModel *left() const { return model->speaker(Left); }
    SpeakerModel *right() const { return model->speaker(Right); }

    // Linked by the switch's road, with points added on the left.
    void linkBySwitch(std::initializer_list<double> hz)
    {
        mapPair();
        model->setLink(1, true, left(), -1);
        for (double f : hz)
            ASSERT_FALSE(left()->addEqualizerPoint(f, -2, 2, 2, EqualizerPointModel::Peaking).expired());
    }

    std::unique_ptr<EqualizerEditorForm> shownForm()
    {
        auto form = std::make_unique<EqualizerEditorForm>(1);
        form->resize(QSize(1169, 253));
        form->setVisible(true);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form->graphicsEffect(); }, 5000));
        EXPECT_TRUE(settle());
        QCoreApplication::processEvents();
        return form;
    }

    static EqualizerScene *sceneOf(const EqualizerEditorForm &form)
    {
        return form.findChild<EqualizerScene *>();
    }

    // Selects the scene's item of the list's point at index, as a click on
    // it would, and returns it.
    static EqualizerScenePoint *selectPoint(const EqualizerEditorForm &form, const SpeakerModel *speaker,
                                            unsigned index)
    {
        const auto wanted = speaker->equalizer()->at(index).lock();
        EqualizerScene *scene = sceneOf(form);
        for (AbstractCurveScenePoint *item : scene->pointList()->snapshot()) {
            auto *point = dynamic_cast<EqualizerScenePoint *>(item);
            if (point && point->pointModel().lock() == wanted) {
                scene->clearSelection();
                point->setSelected(true);
                return point;
            }
        }
        return nullptr;
    }

    // The user makes a side current, picks its point and types a level.
    void typeLevel(DspModel::SpeakerType side, unsigned index, const char *level)
    {
        model->setCurrentSpeakerType(side);
        auto form = shownForm();
        ASSERT_NE(selectPoint(*form, model->currentSpeaker(), index), nullptr);
        commit(child<QDoubleSpinBox>(form.get(), "magnitudeSpinBox"), level);
        ASSERT_TRUE(settle());
    }

    // Both sides linked to each other and holding the same points.
    void expectOneList(const char *road, size_t count)
    {
        SCOPED_TRACE(road);
        EXPECT_EQ(left()->eqLink(), right());
        EXPECT_EQ(right()->eqLink(), left());
        const std::vector<PointValues> a = valuesOf(left());
        const std::vector<PointValues> b = valuesOf(right());
        ASSERT_EQ(a.size(), count) << describe(a);
        ASSERT_EQ(b.size(), count) << "left " << describe(a) << " right " << describe(b);
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_DOUBLE_EQ(a[i].frequency, b[i].frequency) << i;
            EXPECT_DOUBLE_EQ(a[i].magnitude, b[i].magnitude) << i;
            EXPECT_DOUBLE_EQ(a[i].qLeft, b[i].qLeft) << i;
            EXPECT_DOUBLE_EQ(a[i].qRight, b[i].qRight) << i;
        }
    }

    // A typed level on either side reaches both.
    void expectTypedLevelsReachBoth(const char *road, size_t count)
    {
        expectOneList(road, count);
        typeLevel(Left, 0, "-7");
        EXPECT_DOUBLE_EQ(left()->equalizer()->points().empty() ? 0 : valuesOf(left())[0].magnitude, -7);
        expectOneList(road, count);
        typeLevel(Right, count - 1, "-3");
        EXPECT_DOUBLE_EQ(valuesOf(left())[count - 1].magnitude, -3);
        expectOneList(road, count);
    }

    QTemporaryDir folder;
};

} // namespace

TEST_F(LinkedEqualizers, ATunesLinkedPairIsOneList)
{
    for (int format : {0, 1}) {
        SCOPED_TRACE(format);
        linkBySwitch({120, 900, 4000});
        const QString path = folder.filePath(format == 0 ? "linked.rax" : "linked.json");
        ASSERT_TRUE(model->saveAs(path, false, format));
        model->reset(false, true, false, false, false);
        ASSERT_EQ(model->load(path, format, false), 0);
        ASSERT_TRUE(settle());
        expectTypedLevelsReachBoth("tune open", 3);
        model->reset(false, true, false, false, false);
    }
}

TEST_F(LinkedEqualizers, ADeviceReadsLinkedPairIsOneList)
{
    auto block = std::make_unique<VnpDspSettings>();
    block->channelCount = 12;
    vnp_dsp_settings_init(block.get());
    block->version = 212;
    block->presetCount = 4;
    block->channelSpeaker[LeftChannel] = Left;
    block->channelSpeaker[RightChannel] = Right;
    for (int channel : {LeftChannel, RightChannel}) {
        VnpDspChannel &ch = block->channels[channel][0];
        ch.gain = VNP_DSP_GAIN_0DB;
        ch.links = 0x2;
        ch.pointCount = 2;
        ch.points[0] = {250.0f, 2.0f, 1.5f, 1.5f, 0};
        ch.points[1] = {3150.0f, -4.0f, 3.0f, 3.0f, 0};
    }
    vndsp::model::VnpDspModelConverter converter(block.get());
    converter.headerToModel();
    ASSERT_TRUE(converter.toModel(true, true));
    ASSERT_TRUE(settle());
    expectTypedLevelsReachBoth("device read", 2);
}

// "Copy To All" from the woofer reaches both sides of the pair, and so does
// a copy onto one side of it.
TEST_F(LinkedEqualizers, CopiesOntoEitherSideReachBoth)
{
    linkBySwitch({1000});
    SpeakerModel *woofer = model->speaker(Woofer);
    for (auto [hz, db] : {std::pair{60.0, -6.0}, {150.0, -1.5}, {300.0, 2.0}})
        ASSERT_FALSE(woofer->addEqualizerPoint(hz, db, 1, 1, EqualizerPointModel::Peaking).expired());
    model->setCurrentSpeakerType(Woofer);
    {
        auto form = shownForm();
        QAction *all = child<ActionToolButton>(form.get(), "copyEqActionButton")->registeredAction(-1);
        ASSERT_NE(all, nullptr);
        all->trigger();
    }
    ASSERT_TRUE(settle());
    expectTypedLevelsReachBoth("Copy To All", 3);

    for (DspModel::SpeakerType side : {Right, Left}) {
        SCOPED_TRACE(DspModel::speakerKeyName(side));
        woofer->addEqualizerPoint(5000 + side, 1, 1, 1, EqualizerPointModel::Peaking);
        const size_t count = woofer->equalizer()->count();
        model->copyEqualizer(Woofer, side);
        ASSERT_TRUE(settle());
        expectTypedLevelsReachBoth("Copy EQ to", count);
    }
}

// The right side's crossover leaves it no section free, the left has some:
// a point typed down to 300 and then 200 Hz is held where both can hold it,
// at the curve's lowest frequency, on both sides, and so is one dragged
// there in one move; the box and the handle show what is held.
TEST_F(LinkedEqualizers, APointOneSideCannotHoldIsHeldAlikeOnBoth)
{
    mapPair();
    right()->setFilter(SpeakerModel::HighPass, SpeakerModel::L_R, -1, 100, -1, 48);
    ASSERT_EQ(right()->filterBiquadCount(), 4);
    model->setLink(1, true, left(), -1);
    ASSERT_EQ(right()->eqLink(), left());
    while (right()->equalizer()->hasFreeSection())
        ASSERT_FALSE(left()
                         ->addEqualizerPoint(40 + 10 * left()->equalizer()->count(), -3, 1, 1,
                                             EqualizerPointModel::Peaking)
                         .expired());
    ASSERT_TRUE(left()->equalizer()->hasFreeSection());
    ASSERT_FALSE(left()->addEqualizerPoint(1000, 6, 3, 3, EqualizerPointModel::Peaking).expired());
    const unsigned last = left()->equalizer()->count() - 1;

    model->setCurrentSpeakerType(Left);
    auto form = shownForm();
    EqualizerScenePoint *point = selectPoint(*form, left(), last);
    ASSERT_NE(point, nullptr);
    auto *frequency = child<QDoubleSpinBox>(form.get(), "frequencySpinBox");
    EqualizerScene *scene = sceneOf(*form);
    const auto expectHeldOnBoth = [&](const char *how) {
        SCOPED_TRACE(how);
        const double held = valuesOf(left())[last].frequency;
        EXPECT_DOUBLE_EQ(held, valuesOf(right())[last].frequency);
        EXPECT_DOUBLE_EQ(frequency->value(), held);
        EXPECT_NEAR(point->pos().x(), scene->frequencyToX(held), 1e-6);
        expectOneList(how, last + 1);
    };
    for (const char *typed : {"300", "200"}) {
        commit(frequency, typed);
        ASSERT_TRUE(settle());
        QCoreApplication::processEvents();
        expectHeldOnBoth(typed);
        std::printf("typed %s Hz: left holds %.2f Hz, right %.2f Hz, FREQ shows %.2f\n", typed,
                    valuesOf(left())[last].frequency, valuesOf(right())[last].frequency, frequency->value());
    }
    commit(frequency, "1000");
    EqualizerGraphicsView *view = form->findChild<EqualizerGraphicsView *>();
    const QPoint from = view->mapFromScene(point->pos());
    const QPoint to = view->mapFromScene(QPointF(scene->frequencyToX(200), point->pos().y()));
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(view->viewport(), to);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
    ASSERT_TRUE(settle());
    QCoreApplication::processEvents();
    expectHeldOnBoth("dragged to 200 Hz in one move");
    std::printf("dragged to 200 Hz: left holds %.2f Hz, right %.2f Hz, FREQ shows %.2f\n",
                valuesOf(left())[last].frequency, valuesOf(right())[last].frequency, frequency->value());
}
