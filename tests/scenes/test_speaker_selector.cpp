/*
 * Drives speaker selector widgets against a shared model and checks what a user would see on them.
 * Tests change the model, click a label or press a shortcut, then find the child labels by object
 * name and read their visibility, channel number and centre pixel. The mode given to a selector
 * decides how speakers that are not enabled look: mode 0 hides them, mode 2 keeps the cabin
 * speakers visible but dimmed. Model changes reach a shown selector through signals, so two shown
 * selectors stay in step.
 */
#include "connect_harness.h"
#include "gui_model_fixture.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "resources/application_style.h"
#include "scenes/speaker_label.h"
#include "scenes/speaker_selector.h"
#include "scenes/time_align_delay_form.h"
#include "scenes/time_align_scene.h"
#include "scenes/time_align_widget.h"
#include "typed_number.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QShortcut>
#include <QStackedWidget>

#include <memory>
#include <string>
#include <vector>

using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;

namespace {

// The bound pictures by object name.
const std::vector<std::pair<const char *, DspModel::SpeakerType>> boundLabels = {
    {"frontlefttweeter", DspModel::FrontLeftTweeter},
    {"frontleftmid", DspModel::FrontLeftMidrange},
    {"frontleftwoofer", DspModel::FrontLeftWoofer},
    {"frontrighttweeter", DspModel::FrontRightTweeter},
    {"frontrightmid", DspModel::FrontRightMidrange},
    {"frontrightwoofer", DspModel::FrontRightWoofer},
    {"rearlefttweeter", DspModel::RearLeftTweeter},
    {"rearleftmid", DspModel::RearLeftMidrange},
    {"rearleftwoofer", DspModel::RearLeftWoofer},
    {"rearrighttweeter", DspModel::RearRightTweeter},
    {"rearrightmid", DspModel::RearRightMidrange},
    {"rearrightwoofer", DspModel::RearRightWoofer},
    {"leftsubwoofer", DspModel::LeftSubWoofer},
    {"rightsubwoofer", DspModel::RightSubWoofer},
    {"centermid", DspModel::CenterMidrange},
    {"centertweet", DspModel::CenterTweeter},
    {"headrestlefttweet", DspModel::HeadrestLeftTweeter},
    {"headrestrighttweet", DspModel::HeadrestRightTweeter},
};

// Samples one pixel, halfway by integer division: a 41 by 30 picture is read at (20, 15). The
// label must already hold a picture.
QColor centreOf(const QLabel *label)
{
    const QImage image = label->pixmap().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// A picture counts as highlighted when its centre is fully opaque and red beats green by more than
// 60: red 200 with green 139 passes, with green 140 it does not. The alpha test keeps out a dimmed
// picture, whose alpha is near 152.
bool highlighted(const QLabel *label)
{
    const QColor c = centreOf(label);
    return c.alpha() == 255 && c.red() > c.green() + 60;
}

std::vector<std::string> outputNames(int count)
{
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
        names.push_back("OUT" + std::to_string(i));
    return names;
}

} // namespace

class SpeakerSelectorTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
    }
    void TearDown() override
    {
        // Selectors go first because they react to the model and the connection, so the harness
        // and the base fixture's state must outlive them.
        selectors.clear();
        harness.reset();
        GuiModelTest::TearDown();
    }

    // The returned pointer is borrowed and stays valid until the list is cleared; growth of the
    // list moves the owning pointers, not the widgets.
    SpeakerSelector *makeSelector(int mode)
    {
        selectors.push_back(std::make_unique<SpeakerSelector>(mode));
        return selectors.back().get();
    }
    SpeakerSelector *shownSelector(int mode)
    {
        SpeakerSelector *selector = makeSelector(mode);
        selector->show();
        // EXPECT rather than ASSERT, because the fatal macros work only in functions that return
        // void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(selector));
        return selector;
    }
    static SpeakerLabel *label(SpeakerSelector *selector, const char *name)
    {
        return selector->findChild<SpeakerLabel *>(QString::fromLatin1(name));
    }
    static QLabel *channelLabel(SpeakerSelector *selector, const char *name)
    {
        return selector->findChild<QLabel *>(QString::fromLatin1(name) + QStringLiteral("_channel"));
    }
    // isVisibleTo asks whether the child would show if the selector did, so the answer reflects
    // what was decided for this child and holds even while the selector is hidden.
    static bool visible(SpeakerSelector *selector, const char *name)
    {
        return selector->findChild<QWidget *>(QString::fromLatin1(name))->isVisibleTo(selector);
    }
    // The product and its output names are set before the connected state, so anything that reacts
    // to the connection can already count the outputs.
    void connectOutputs(int count)
    {
        harness->setProduct(0x7E02, 0, outputNames(count), {});
        harness->setHarnessState(AbstractVnpConnect::Connected);
        harness->setConnectedState(true);
    }

    std::unique_ptr<ConnectHarness> harness;
    std::vector<std::unique_ptr<SpeakerSelector>> selectors;
};

TEST_F(SpeakerSelectorTest, ModeZeroShowsOnlyTheEnabledSpeaker)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    SpeakerSelector *selector = shownSelector(0);

    for (const auto &[name, type] : boundLabels)
        EXPECT_EQ(visible(selector, name), type == DspModel::FrontLeftTweeter) << name;
    EXPECT_FALSE(visible(selector, "headlinerlefttweet"));
    EXPECT_FALSE(visible(selector, "headlinerrighttweet"));
    SpeakerLabel *tweeter = label(selector, "frontlefttweeter");
    EXPECT_TRUE(highlighted(tweeter));
    EXPECT_TRUE(channelLabel(selector, "frontlefttweeter")->isVisibleTo(selector));
    EXPECT_EQ(channelLabel(selector, "frontlefttweeter")->text(), QString());

    // Output indexes start at 0 and the labels count from 1, so index 0 reads as 1. The last
    // argument asks the model to signal the change.
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
    EXPECT_EQ(channelLabel(selector, "frontlefttweeter")->text(), QStringLiteral("1"));
    EXPECT_TRUE(highlighted(tweeter));
}

TEST_F(SpeakerSelectorTest, ModeTwoDimsEveryOtherSpeaker)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    SpeakerSelector *selector = shownSelector(2);

    for (const auto &[name, type] : boundLabels) {
        // Headrest pictures stay hidden here because no product is connected; the other speakers
        // show, enabled or not.
        const bool headrest = type == DspModel::HeadrestLeftTweeter || type == DspModel::HeadrestRightTweeter;
        EXPECT_EQ(visible(selector, name), !headrest) << name;
        if (headrest || type == DspModel::FrontLeftTweeter)
            continue;
        // The dimmed picture: the grab through a 0.6 opacity effect.
        EXPECT_NEAR(centreOf(label(selector, name)).alpha(), 152, 2) << name;
        EXPECT_FALSE(channelLabel(selector, name)->isVisibleTo(selector)) << name;
    }
    EXPECT_TRUE(highlighted(label(selector, "frontlefttweeter")));

    // A current speaker without a picture highlights nothing.
    model->setCurrentSpeakerType(DspModel::FrontLeftFullrange);
    for (const auto &[name, type] : boundLabels)
        EXPECT_FALSE(label(selector, name)->isSelected()) << name;
    // The tweeter is still enabled, so losing the selection takes its highlight away without
    // dimming it: alpha is the full 255, not about 152.
    EXPECT_EQ(centreOf(label(selector, "frontlefttweeter")).alpha(), 255);
    EXPECT_FALSE(highlighted(label(selector, "frontlefttweeter")));
}

TEST_F(SpeakerSelectorTest, ShortcutsOfTheShownPageSelectTheSpeakerOnTheirOutput)
{
    model->enableSpeaker(DspModel::FrontLeftMidrange);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    // Index plus one is the output number the keys use: 4 answers to Ctrl+5, 9 is output 10 on
    // Ctrl+0, 11 is output 12 on Ctrl+Alt+2. Index 2 goes to a speaker that has no picture.
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftTweeter, 4, true));
    ASSERT_TRUE(model->mapSpeaker(DspModel::RearLeftMidrange, 9, true));
    ASSERT_TRUE(model->mapSpeaker(DspModel::CenterMidrange, 11, true));
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftFullrange, 2, true));

    QStackedWidget stack;
    // Adding a page makes the stack its parent, and a stack deletes its children when it dies. The
    // pages are therefore detached at the end, before the fixture deletes them itself.
    stack.addWidget(makeSelector(2));
    stack.addWidget(makeSelector(0));
    stack.setCurrentIndex(0);
    stack.show();
    // Shortcuts fire only in the active window, so activation is awaited before a key is sent.
    QApplication::setActiveWindow(&stack);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));
    // Both pages live in one window. If shortcuts of the hidden page answered the same keys, Qt
    // would report a press as ambiguous instead of activating one of them, so such reports are
    // counted.
    int ambiguous = 0;
    for (const auto &selector : selectors) {
        for (QShortcut *shortcut : selector->findChildren<QShortcut *>())
            QObject::connect(shortcut, &QShortcut::activatedAmbiguously, [&ambiguous] { ++ambiguous; });
    }
    // Starts from a speaker that no row below expects, so the first press has to cause a change.
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);

    // Rows run in order and the selection carries over. The last two expect the centre midrange
    // again because their presses must leave it alone.
    const struct
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        DspModel::SpeakerType current;
    } presses[] = {
        {Qt::Key_5, Qt::ControlModifier, DspModel::FrontLeftTweeter},
        {Qt::Key_0, Qt::ControlModifier, DspModel::RearLeftMidrange},
        {Qt::Key_2, Qt::ControlModifier | Qt::AltModifier, DspModel::CenterMidrange},
        {Qt::Key_3, Qt::ControlModifier, DspModel::CenterMidrange}, // a type without a picture
        {Qt::Key_7, Qt::ControlModifier, DspModel::CenterMidrange}, // nothing on output 7
    };
    for (const auto &press : presses) {
        QTest::keyClick(&stack, Qt::Key(press.key), press.modifiers);
        EXPECT_EQ(model->currentSpeakerType(), press.current) << press.key;
    }
    EXPECT_EQ(ambiguous, 0);
    // The selectors belong to the fixture, not to the stack.
    for (const auto &selector : selectors)
        selector->setParent(nullptr);
}

TEST_F(SpeakerSelectorTest, OverheadPicturesNeedMoreThanTwelveOutputs)
{
    SpeakerSelector *selector = shownSelector(2);
    // The headrests are bound to speakers and the headliners are not, yet in this mode all four
    // appear and vanish together.
    const char *overhead[] = {"headrestlefttweet", "headrestrighttweet", "headlinerlefttweet",
                              "headlinerrighttweet"};
    // 12 and 13 sit on either side of the limit. The last row never connects, so its count sets
    // nothing; it checks that the pictures disappear after the connected row before it.
    const struct
    {
        int outputs;
        bool connected;
        bool shown;
    } rows[] = {{12, true, false}, {13, true, true}, {13, false, false}};
    for (const auto &row : rows) {
        // connected(bool) is announced on a change only.
        harness->disconnectDevice();
        if (row.connected)
            connectOutputs(row.outputs);
        for (const char *name : overhead)
            EXPECT_EQ(visible(selector, name), row.shown) << row.outputs << " " << name;
    }
    // Bound to no speaker, the headliners keep the plain speaker picture.
    const QImage plain = QPixmap(QStringLiteral(":/images/spkr.png")).toImage();
    for (const char *name : {"headlinerlefttweet", "headlinerrighttweet"})
        EXPECT_EQ(label(selector, name)->pixmap().toImage(), plain) << name;
}

TEST_F(SpeakerSelectorTest, ModeZeroShowsAnEnabledHeadrestWithoutTheHeadliners)
{
    model->enableSpeaker(DspModel::HeadrestLeftTweeter);
    SpeakerSelector *selector = shownSelector(0);
    // With 12 outputs the count does not bring up the overhead pictures, so the left headrest is
    // visible only because it was enabled.
    connectOutputs(12);
    EXPECT_TRUE(visible(selector, "headrestlefttweet"));
    EXPECT_FALSE(visible(selector, "headrestrighttweet"));
    EXPECT_FALSE(visible(selector, "headlinerlefttweet"));
    EXPECT_FALSE(visible(selector, "headlinerrighttweet"));
}

TEST_F(SpeakerSelectorTest, HiddenSelectorRepaintsOnItsNextShow)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->enableSpeaker(DspModel::FrontRightTweeter);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    SpeakerSelector *selector = shownSelector(0);
    SpeakerLabel *left = label(selector, "frontlefttweeter");
    SpeakerLabel *right = label(selector, "frontrighttweeter");
    ASSERT_TRUE(highlighted(left));

    selector->hide();
    model->setCurrentSpeakerType(DspModel::FrontRightTweeter);
    EXPECT_TRUE(highlighted(left));
    EXPECT_FALSE(highlighted(right));
    // No event loop runs between show() and the checks, so the repaint has to happen within the
    // call.
    selector->show();
    EXPECT_FALSE(highlighted(left));
    EXPECT_TRUE(highlighted(right));
}

TEST_F(SpeakerSelectorTest, MappingChangeOfTheSelectedSpeakerRenumbersIt)
{
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    SpeakerSelector *selector = shownSelector(0);
    SpeakerLabel *tweeter = label(selector, "frontlefttweeter");
    QLabel *number = channelLabel(selector, "frontlefttweeter");
    ASSERT_EQ(number->text(), QStringLiteral("1"));

    // Seen between the mapping signal and the enabling signal that follows.
    bool highlightedInBetween = true;
    QString numberInBetween;
    // Qt calls directly connected slots in connection order. The selector was made and shown
    // earlier, so its own slots run before this probe, which sees the label as they left it.
    const auto probe =
        QObject::connect(model, &DspModel::speakerMappingChanged, selector, [&](DspModel::SpeakerType type) {
            if (type == DspModel::FrontLeftTweeter) {
                highlightedInBetween = tweeter->isSelected();
                numberInBetween = number->text();
            }
        });
    model->mapSpeaker(DspModel::FrontLeftTweeter, 3, true);
    // The probe captures locals by reference, so it is cut off before they go out of scope.
    QObject::disconnect(probe);
    // The flag started out true, so this also fails if the probe was never called. At that moment
    // the highlight is gone while the number is already the new one, 4 for index 3.
    EXPECT_FALSE(highlightedInBetween);
    EXPECT_EQ(numberInBetween, QStringLiteral("4"));
    EXPECT_TRUE(highlighted(tweeter));
}

TEST_F(SpeakerSelectorTest, LoadedRebuildsEveryShownLabel)
{
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
    model->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
    model->setCurrentSpeakerType(DspModel::FrontRightTweeter);
    SpeakerSelector *selector = shownSelector(0);
    ASSERT_EQ(channelLabel(selector, "frontlefttweeter")->text(), QStringLiteral("1"));

    // A whole-model change without signals of its own, then loaded.
    model->mapSpeaker(DspModel::FrontLeftTweeter, 5, false);
    // With the last argument false the labels are not told; they learn of indexes 5 and 6 through
    // loaded and then read 6 and 7.
    model->mapSpeaker(DspModel::RearLeftTweeter, 6, false);
    emit model->loaded();
    EXPECT_EQ(channelLabel(selector, "frontlefttweeter")->text(), QStringLiteral("6"));
    EXPECT_TRUE(visible(selector, "rearlefttweeter"));
    EXPECT_EQ(channelLabel(selector, "rearlefttweeter")->text(), QStringLiteral("7"));
    EXPECT_TRUE(highlighted(label(selector, "frontrighttweeter")));
}

TEST_F(SpeakerSelectorTest, FirstShowReplacesACurrentSpeakerThatIsNotEnabled)
{
    model->enableSpeaker(DspModel::FrontRightMidrange);
    SpeakerSelector *selector = makeSelector(0);
    // Set between construction and the first show, which is why shownSelector is not used here.
    // The woofer is not enabled, so showing must move the selection to the midrange that is.
    model->setCurrentSpeakerType(DspModel::FrontLeftWoofer);
    selector->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(selector));
    EXPECT_EQ(model->currentSpeakerType(), DspModel::FrontRightMidrange);
    EXPECT_TRUE(highlighted(label(selector, "frontrightmid")));
}

TEST_F(SpeakerSelectorTest, ClickSelectsTheSpeakerInEverySelector)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->enableSpeaker(DspModel::RearRightWoofer);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    SpeakerSelector *first = shownSelector(0);
    SpeakerSelector *second = shownSelector(2);
    // The click lands in one selector only; the other changes because both follow the model's
    // current speaker.
    QTest::mouseClick(label(first, "rearrightwoofer"), Qt::LeftButton);
    EXPECT_EQ(model->currentSpeakerType(), DspModel::RearRightWoofer);
    for (SpeakerSelector *selector : {first, second}) {
        EXPECT_TRUE(highlighted(label(selector, "rearrightwoofer")));
        EXPECT_FALSE(highlighted(label(selector, "frontlefttweeter")));
    }
}

// The cabin view is made inside the layout widget that holds it and takes
// its style when the selector is first shown, then shows with it.
TEST_F(SpeakerSelectorTest, CabinViewIsStyledWhenTheSelectorIsShown)
{
    SpeakerSelector *selector = makeSelector(2);
    auto *view = selector->findChild<TimeAlignGraphicsView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentWidget(), selector->findChild<QWidget *>("verticalLayoutWidget"));
    EXPECT_FALSE(view->testAttribute(Qt::WA_WState_Polished));

    selector->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(selector));
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(view->testAttribute(Qt::WA_WState_Polished));
    // A child widget that no layout has sized is 100 pixels wide by default, so a larger width
    // shows that the layout has placed the view.
    EXPECT_GT(view->width(), 100);
}

// The cabin's delay pop-up is built on its first show, not with the selector,
// and then shows and edits the current speaker's delay like one built at once.
TEST_F(SpeakerSelectorTest, DelayPopupIsBuiltOnItsFirstShowAndEditsTheCurrentSpeaker)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    model->enableSpeaker(DspModel::RearRightWoofer);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    vndsp::model::SpeakerModel *woofer = model->speaker(DspModel::RearRightWoofer, -1);
    woofer->setTimeAlignDelay(1.25);
    SpeakerSelector *selector = shownSelector(2);
    EXPECT_TRUE(selector->findChildren<TimeAlignScenePopup *>().isEmpty());

    // The current speaker changes before the pop-up exists.
    model->setCurrentSpeakerType(DspModel::RearRightWoofer);
    auto *scene = qobject_cast<TimeAlignScene *>(selector->findChild<TimeAlignGraphicsView *>()->scene());
    ASSERT_NE(scene, nullptr);
    scene->setPopupEnabled(true);
    scene->showPopup(true, QPointF(300, 300), 3);
    const QList<TimeAlignScenePopup *> popups = selector->findChildren<TimeAlignScenePopup *>();
    ASSERT_EQ(popups.size(), 1);
    TimeAlignScenePopup *popup = popups.first();
    EXPECT_EQ(scene->popup(), popup);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    QDoubleSpinBox *delay = popup->delayForm()->widget()->delaySpinBox();
    EXPECT_NEAR(delay->value(), 1.25, 0.005);

    enterNumber(delay, 2.5);
    EXPECT_NEAR(woofer->timeAlignDelay(), 2.5, 0.005);
    popup->setVisible(false);
    EXPECT_TRUE(QTest::qWaitFor([popup] { return !popup->isVisible(); }, 5000));
}

// Under the application's style sheet the channel numbers are red, and grey
// on a disabled label.
TEST_F(SpeakerSelectorTest, ChannelNumbersAreRedUnderTheApplicationStyle)
{
    // The style sheet belongs to the whole application, so the old one is kept and put back for
    // the tests that follow.
    const QString previousSheet = qApp->styleSheet();
    qApp->setStyleSheet(applicationStyleSheet());
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    SpeakerSelector *selector = shownSelector(2);
    QLabel *number = channelLabel(selector, "frontlefttweeter");
    ASSERT_TRUE(number->isVisible());
    const QImage shown = number->grab().toImage();
    bool red = false;
    // One solid red pixel is enough, and both loops stop at it. Pixels blended with the background
    // at a digit's edge may miss the limits.
    for (int y = 0; y < shown.height() && !red; ++y)
        for (int x = 0; x < shown.width() && !red; ++x) {
            const QColor c = shown.pixelColor(x, y);
            red = c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    EXPECT_TRUE(red) << "no red digit drawn";
    number->setEnabled(false);
    EXPECT_EQ(number->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(120, 120, 120));
    qApp->setStyleSheet(previousSheet);
}

// Every label's number follows every mapping change, whichever speaker is
// selected and whatever a tune left enabled: an unmapped or displaced speaker
// shows no number, a moved one its new output.
TEST_F(SpeakerSelectorTest, EveryMappingChangeRenumbersEveryLabel)
{
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        // The model outlives each round, so mappings from mode 0 are cleared before mode 2 starts.
        model->unmapAll(false);
        model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
        model->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
        model->mapSpeaker(DspModel::FrontLeftWoofer, 2, true);
        // A tune file marks its mapped speakers enabled too.
        for (DspModel::SpeakerType type :
             {DspModel::FrontLeftTweeter, DspModel::FrontRightTweeter, DspModel::FrontLeftWoofer})
            model->enableSpeaker(type);
        model->setCurrentSpeakerType(DspModel::FrontLeftWoofer);
        emit model->loaded();
        SpeakerSelector *selector = shownSelector(mode);
        // A hidden number label and an empty one both come back as an empty string, so either way
        // of showing no number is accepted.
        auto numberOf = [&](const char *name) {
            QLabel *number = channelLabel(selector, name);
            return number->isVisibleTo(selector) ? number->text() : QString();
        };
        ASSERT_EQ(numberOf("frontlefttweeter"), QStringLiteral("1"));

        model->unmapSpeaker(DspModel::FrontLeftTweeter, true);
        EXPECT_EQ(numberOf("frontlefttweeter"), QString());
        EXPECT_EQ(numberOf("frontleftwoofer"), QStringLiteral("3"));

        // The right tweeter takes the woofer's output.
        model->mapSpeaker(DspModel::FrontRightTweeter, 2, true);
        // Index 2 now belongs to the right tweeter. The woofer lost it without an unmap call of
        // its own, and its number must still go.
        EXPECT_EQ(numberOf("frontrighttweeter"), QStringLiteral("3"));
        EXPECT_EQ(numberOf("frontleftwoofer"), QString());
        // Destroys this round's selector so the next one runs alone; the selector pointer and
        // numberOf must not be used after this.
        selectors.clear();
    }
}
