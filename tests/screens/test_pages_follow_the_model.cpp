// Every tuning page shows the tune as the model holds it after every kind of
// change: a tune opened, a device read, a new tune, a preset switched or
// copied, a speaker moved to another output by a click or by the wheel. The
// pages stand in one stack as in the window, and each is looked at the way
// the user looks at it: shown.
#include "gui_model_fixture.h"
#include "screen_test_support.h"
#include "wheel_events.h"

#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/limiter_screen.h"
#include "screens/limiter_widget.h"

#include "editors/input_gains_form.h"
#include "model/dsp_converter.h"
#include "model/speaker_model.h"
#include "protocol/vnp_dsp_settings.h"
#include "scenes/speaker_label.h"
#include "widgets/animated_widget.h"
#include "widgets/qswitch.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::VnpDspModelConverter;

namespace {

// The speakers of the tune, their selector labels and first outputs.
struct Placed
{
    DspModel::SpeakerType type;
    const char *label;
    int channel;
};
// The labels double as object names: shown() finds a SpeakerLabel by the label itself and the
// number beside it by the label plus "_channel". Channels count from zero here while the pages
// count from one, so frontleftwoofer on channel 2 reads as 3.
const Placed kSpeakers[] = {{DspModel::FrontLeftTweeter, "frontlefttweeter", 0},
                            {DspModel::FrontRightTweeter, "frontrighttweeter", 1},
                            {DspModel::FrontLeftWoofer, "frontleftwoofer", 2}};

// The values a page shows of a speaker and a preset, one variant per number:
// the pages show an even one when an odd one replaces it, which takes the
// high pass away.
void tuneSpeaker(SpeakerModel *speaker, int variant)
{
    const bool odd = variant % 2 != 0;
    // Each number moves with the variant, so a page left on an earlier variant differs in several
    // places at once. Variant 2 gives a Butterworth high pass with 220, 3200, 24 and 36; variant 3
    // gives no filter, L_R, 230, 3300, 24 and 12.
    speaker->setFilter(odd ? SpeakerModel::NoFilter : SpeakerModel::HighPass,
                       odd ? SpeakerModel::L_R : SpeakerModel::Butterworth, 200 + 10 * variant,
                       3000 + 100 * variant, 24, odd ? 12 : 36);
    speaker->setInvertPhase(odd);
    speaker->setMute(odd);
    // A limit of its own for each variant: 0 gives -1, 3 gives -4, 11 gives -12.
    speaker->setLimitDbfs(-1.0 - variant);
}

// The profile is passed on in each call, so a preset other than the current one can be tuned. The
// preset cases of the test rely on that to change preset 1 while the pages show preset 0.
void tunePreset(DspModel *model, int profile, int variant)
{
    for (const Placed &placed : kSpeakers)
        tuneSpeaker(model->speaker(placed.type, profile), variant);
    // Steps of a half are exact in float and in double, so the model's value and the spin box's
    // value print as the same text: variant 7 gives 3.5 on both sides.
    model->setMonoDelay(0.5f * float(variant), profile);
}

class PagesFollowTheModel : public ScreenTest
{
protected:
    // The model is connected, mapped and tuned before the pages are built, and the pages are told
    // of the connection afterwards. The first comparison in the test therefore covers what the
    // pages take up at the start, and the later ones what they follow.
    void SetUp() override
    {
        ScreenTest::SetUp();
        ASSERT_TRUE(files.isValid());
        model->setVersion(215);
        harness->setStoredConfigValue(0, std::string("audi"));
        ASSERT_TRUE(harness->setProduct(Product));
        harness->setConnectedState(true);
        harness->setHarnessState(vndsp::connect::AbstractVnpConnect::Connected);
        model->setProduct(Product);
        model->setProfileMax(2);
        for (const Placed &placed : kSpeakers)
            ASSERT_TRUE(model->mapSpeaker(placed.type, placed.channel, true));
        // The crossover and mapping lines describe the current speaker, and the two output choices
        // move it, so one has to be current from the start.
        model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
        // Preset 0 starts on an even variant and preset 1 on an odd one, so the two differ in
        // filter type, phase and mute as well as in their numbers.
        tunePreset(model, 0, 0);
        tunePreset(model, 1, 1);
        ASSERT_TRUE(settle());

        configuration = new ConfigurationScreen;
        channelEq = new ChannelEqScreen;
        limiter = new LimiterScreen;
        for (QWidget *page : {static_cast<QWidget *>(configuration), static_cast<QWidget *>(channelEq),
                              static_cast<QWidget *>(limiter)})
            stack.addWidget(page);
        // shown() reads visibility soon after a page change, so the fades are shortened to keep a
        // running one from deciding the result.
        for (AnimatedWidget *form : stack.findChildren<AnimatedWidget *>())
            form->setDuration(1);
        stack.resize(1600, 1000);
        // The pages hear of the device as the window's pages do.
        emit harness->connected(true);
        stack.show();
        stack.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));
        showPage(configuration);
    }
    // removeWidget() takes a page out of the stack without deleting it, so the page is deleted
    // here, before the base class takes its own fixture down. The count falls by one each round,
    // which makes index 0 the next page until none is left.
    void TearDown() override
    {
        stack.hide();
        while (stack.count() > 0) {
            QWidget *page = stack.widget(0);
            stack.removeWidget(page);
            delete page;
        }
        settle();
        ScreenTest::TearDown();
    }

    // A widget on a page that is not the current one of a stack reports isVisible() as false, so a
    // page has to be brought to the front before shown() reads it. Events are handled before and
    // after settle(), so that what settle() sets off is worked through as well.
    void showPage(QWidget *page)
    {
        stack.setCurrentWidget(page);
        settleEvents();
        settle();
        settleEvents();
    }

    // The search goes down through all descendants, and the starting widget may be a form inside a
    // page as well as a page. EXPECT_NE names a missing child but does not stop the caller, which
    // still gets the null pointer.
    template <typename T> T *on(QWidget *page, const char *name) const
    {
        T *found = page->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The index in this box is the channel plus one, which leaves index 0 for a speaker without an
    // output.
    QComboBox *outputBox() const { return on<QComboBox>(configuration, "outputMapComboBox"); }

    // What the pages should show, from the model, one line each.
    std::string fromModel() const
    {
        // The wording and the order of the fields must match shown() to the letter, since the two
        // results are compared as whole strings. A line added here needs its partner there.
        QStringList lines;
        const SpeakerModel *current = model->currentSpeaker();
        // The corners are brought into 20 to 22000 before they are compared with the spin boxes,
        // so a corner of 0 in the model is expected to show as 20.
        const auto corner = [](int hz) { return std::clamp(hz, 20, 22000); };
        lines << QString("crossover %1: type %2 design %3 Lo-P %4 Hi-P %5 Hi-P editable %6 phase %7 mute %8")
                     .arg(QString::fromStdString(current->name(false)))
                     .arg(int(current->filterType()))
                     .arg(int(current->filterDesign()))
                     .arg(corner(current->loP()))
                     .arg(corner(current->hiP()))
                     .arg(current->hasHighPass())
                     .arg(current->invertPhase())
                     .arg(current->mute());
        // A speaker without an output has a negative channel. The mapping form is then expected to
        // show mute as off whatever the model holds, while the crossover line above takes the
        // model's mute as it is.
        const int channel = model->speakerChannel(current->speakerType());
        lines << QString("mapping %1: output %2 mute %3")
                     .arg(QString::fromStdString(current->name(false)))
                     .arg(channel + 1)
                     .arg(channel >= 0 && current->mute());
        lines << QString("mono delay %1").arg(model->monoDelay(-1));
        for (const Placed &placed : kSpeakers) {
            const int at = model->speakerChannel(placed.type);
            // Being enabled and having an output are separate: a speaker whose bit is set but
            // which has no channel is offered with an empty number.
            const bool offered = (model->enabledSpeakers() & DspModel::speakerBit(placed.type)) != 0;
            lines << QString("channel EQ %1: offered %2 channel %3")
                         .arg(placed.label)
                         .arg(offered)
                         .arg(offered && at >= 0 ? QString::number(at + 1) : QString());
            lines << QString("configuration %1: channel %2")
                         .arg(placed.label)
                         .arg(offered && at >= 0 ? QString::number(at + 1) : QString());
        }
        // Limiter lines are keyed by output and not by speaker, and a speaker without an output
        // gives none. With variant 0 the woofer on channel 2 gives "limiter 3: -1"; moving it
        // changes the number in front.
        for (const Placed &placed : kSpeakers) {
            const int at = model->speakerChannel(placed.type);
            if (at < 0)
                continue;
            const SpeakerModel *speaker = model->speaker(placed.type, -1);
            lines << QString("limiter %1: %2").arg(at + 1).arg(speaker->limitDbfs());
        }
        // shown() visits the pages in another order than this method builds its lines, so both
        // sort them and the comparison rests on content alone.
        lines.sort();
        return lines.join('\n').toStdString();
    }

    // What the pages show, each looked at on screen.
    std::string shown()
    {
        QStringList lines;
        showPage(channelEq);
        auto *crossover = on<QWidget>(channelEq, "FilterEditorForm");
        // The combo boxes are read by index and compared with the enum values cast to int, so the
        // order of their items has to follow the order of SpeakerModel's enums.
        lines << QString("crossover %1: type %2 design %3 Lo-P %4 Hi-P %5 Hi-P editable %6 phase %7 mute %8")
                     .arg(on<QLabel>(crossover, "speakerNameLabel")->text())
                     .arg(on<QComboBox>(crossover, "filterTypeComboBox")->currentIndex())
                     .arg(on<QComboBox>(crossover, "filterModelComboBox")->currentIndex())
                     .arg(on<QSpinBox>(crossover, "loPSpinBox")->value())
                     .arg(on<QSpinBox>(crossover, "hiPSpinBox")->value())
                     .arg(on<QSpinBox>(crossover, "hiPSpinBox")->isEnabled())
                     .arg(on<QCheckBox>(crossover, "invertPhaseCheckBox")->isChecked())
                     .arg(on<QSwitch>(crossover, "muteSwitch")->isChecked());
        for (const Placed &placed : kSpeakers) {
            const auto *label = on<SpeakerLabel>(channelEq, placed.label);
            const auto *number = on<QLabel>(channelEq, (std::string(placed.label) + "_channel").c_str());
            const bool offered = label->isShown() && label->isVisible();
            lines << QString("channel EQ %1: offered %2 channel %3")
                         .arg(placed.label)
                         .arg(offered)
                         .arg(offered && number->isVisible() ? number->text() : QString());
        }

        showPage(limiter);
        auto *rows = on<QFormLayout>(limiter, "limiterFormLayout");
        // Reading starts at row 2 and passes over a row whose cells are not a QLabel and a
        // LimiterWidget. Each row from there on needs an item in both columns, because itemAt()
        // gives null for an empty cell.
        for (int row = 2; row < rows->rowCount(); ++row) {
            auto *label = qobject_cast<QLabel *>(rows->itemAt(row, QFormLayout::LabelRole)->widget());
            auto *widget = qobject_cast<LimiterWidget *>(rows->itemAt(row, QFormLayout::FieldRole)->widget());
            if (!label || !widget)
                continue;
            // The part of the label before the first colon is taken as the output number, the key
            // fromModel() uses.
            lines << QString("limiter %1: %2")
                         .arg(label->text().section(':', 0, 0))
                         .arg(widget->findChild<QDoubleSpinBox *>("limiterDbfsDoubleSpinBox")->value());
        }

        // The configuration page comes last and so stays in front when this method returns. The
        // cases that choose an output click or turn its box straight away and need it visible.
        showPage(configuration);
        auto *mapping = on<QWidget>(configuration, "ChannelMapForm");
        lines << QString("mapping %1: output %2 mute %3")
                     .arg(on<QLabel>(mapping, "speakerNameLabel")->text())
                     .arg(outputBox()->currentIndex())
                     .arg(on<QSwitch>(mapping, "muteSwitch")->isChecked());
        auto *inputs = on<QWidget>(configuration, "InputGainsForm");
        lines << QString("mono delay %1").arg(on<QDoubleSpinBox>(inputs, "delayDoubleSpinBox")->value());
        for (const Placed &placed : kSpeakers) {
            const auto *number = on<QLabel>(configuration, (std::string(placed.label) + "_channel").c_str());
            lines << QString("configuration %1: channel %2")
                         .arg(placed.label)
                         .arg(number->isVisible() ? number->text() : QString());
        }
        lines.sort();
        return lines.join('\n').toStdString();
    }

    // The output box of the configuration page, one row down in the list
    // that a click on it opens.
    void chooseNextOutputInTheList()
    {
        QComboBox *box = outputBox();
        // Kept before the choice is made, so the check at the end asks about the speaker that was
        // moved even if another becomes current meanwhile.
        const DspModel::SpeakerType moved = model->currentSpeakerType();
        const int next = box->currentIndex() + 1;
        QTest::mouseClick(box, Qt::LeftButton);
        QAbstractItemView *list = box->view();
        // The keys go to the list and not to the box, so they have to wait until the list is open.
        // Down then moves one row, say from index 1 to index 2, and Return takes it, which puts
        // the speaker on channel 1.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000));
        ASSERT_EQ(model->speakerChannel(moved), next - 1);
    }

    // A wheel step passes over the outputs other speakers hold.
    void chooseNextOutputByWheel()
    {
        QComboBox *box = outputBox();
        const DspModel::SpeakerType moved = model->currentSpeakerType();
        // Index next stands for channel next - 1. From index 2, with channel 2 held and channel 3
        // free, the loop passes index 3 and stops at 4. If each remaining output is held, next
        // reaches count() and the assertion below ends the case.
        int next = box->currentIndex() + 1;
        while (next < box->count() && model->channelSpeaker(next - 1) != DspModel::NoSpeaker)
            ++next;
        ASSERT_LT(next, box->count()) << "a free output to step to";
        // The list of an earlier choice may still hold the window's activation.
        stack.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &stack; }, 5000));
        // The wheel is turned on a box that has the focus, which it can get only in the active
        // window; hence the wait above.
        box->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(box->hasFocus());
        ASSERT_TRUE(turnWheel(box, -1));
        settleEvents();
        ASSERT_EQ(model->speakerChannel(moved), next - 1);
    }

    // One id for the harness, the model and the settings block of the device read, so that all
    // three speak of the same product.
    static constexpr uint16_t Product = 0x5000;
    QTemporaryDir files;
    // Holds the pages until TearDown() takes them out and deletes them; the three pointers below
    // do not own them.
    QStackedWidget stack;
    ConfigurationScreen *configuration = nullptr;
    ChannelEqScreen *channelEq = nullptr;
    LimiterScreen *limiter = nullptr;
};

} // namespace

TEST_F(PagesFollowTheModel, EveryPageShowsTheModelAfterEveryKindOfChange)
{
    ASSERT_EQ(shown(), fromModel());
    const QString tune = files.filePath("other.rax");
    // Declared outside the table because one step of the device read fills it and the other reads
    // it back.
    std::unique_ptr<VnpDspSettings> block;
    const struct
    {
        const char *source;
        // Leaves the model where the change brings something else.
        std::function<void()> prepare;
        std::function<void()> change;
    } sources[] = {
        {"tune opened",
         [&] {
             // Variant 3 goes into the file and variant 2 back into the model, so opening the file
             // has to replace an even variant by an odd one and take the high pass away.
             tunePreset(model, 0, 3);
             ASSERT_TRUE(model->saveAs(tune, false, 0));
             tunePreset(model, 0, 2);
         },
         [&] { EXPECT_EQ(model->load(tune, 0, true), 0); }},
        {"device read",
         [&] {
             // Variant 5 is written into the block, then variant 4 into the model, so reading the
             // block back has to bring the odd variant in place of the even one.
             tunePreset(model, 0, 5);
             block = std::make_unique<VnpDspSettings>();
             block->channelCount = 18;
             vnp_dsp_settings_init(block.get());
             block->presetCount = 4;
             block->version = uint32_t(model->version());
             block->productId = Product;
             vndsp::model::DspWriteRequest written;
             VnpDspModelConverter(block.get()).allFromModel(written, true);
             tunePreset(model, 0, 4);
         },
         [&] {
             VnpDspModelConverter read(block.get());
             read.headerToModel();
             ASSERT_TRUE(read.toModel(true, true));
         }},
        {"new tune", [&] { tunePreset(model, 0, 7); }, [&] { model->reset(true, true, false, false, true); }},
        {"preset switched", [&] { tunePreset(model, 1, 9); }, [&] { model->setProfile(1); }},
        {"preset copied",
         [&] {
             // The case before left preset 1 current. With preset 0 current again and variant 11
             // in preset 1, a copy that reaches preset 0 has to show on the pages.
             model->setProfile(0);
             tunePreset(model, 1, 11);
         },
         [&] { model->copyProfile(0, 1); }},
        {"output chosen in the list", [] {}, [&] { chooseNextOutputInTheList(); }},
        {"output chosen by the wheel", [] {}, [&] { chooseNextOutputByWheel(); }},
    };
    // The cases share one model and one set of pages, and each starts from what the one before
    // left behind, so their order matters.
    for (const auto &s : sources) {
        SCOPED_TRACE(s.source);
        s.prepare();
        // An ASSERT inside a lambda or helper returns from that function alone; the check here is
        // what ends the test.
        if (HasFatalFailure())
            return;
        settle();
        const std::string before = fromModel();
        s.change();
        if (HasFatalFailure())
            return;
        settle();
        // If a change did nothing, pages and model would still agree and the comparison below
        // would pass without having tested anything.
        EXPECT_NE(fromModel(), before) << "the change changed nothing the pages show";
        EXPECT_EQ(shown(), fromModel());
    }
}
