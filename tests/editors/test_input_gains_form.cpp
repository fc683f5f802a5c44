/*
 * Drives the input gains form through a simulated device and compares its widgets with the DSP
 * model. Connecting a record with input groups makes the form build one row of labels and a gain
 * box for each enabled group, and disconnecting removes the rows. Gain edits reach the model
 * through the event loop, so tests process events before they read a written gain, while the mono
 * delay is written at once. Profile, tune version and input kind are changed on the model or form
 * to see what the widgets then show.
 */
#include "editors/input_gains_form.h"

#include "gui_model_fixture.h"
#include "record_harness.h"
#include "typed_number.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QSlider>

#include <memory>

using vndsp::model::DspModel;

namespace {

using Groups = std::vector<TestProductRecord::Group>;

class InputGainsFormTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<RecordHarness>();
        form = std::make_unique<InputGainsForm>();
        grid = form->findChild<QGridLayout *>("inputGainGridLayout");
        delayPanel = form->findChild<AnimatedWidget *>("delayPanel");
        slider = form->findChild<QSlider *>("delaySlider");
        delayBox = form->findChild<QDoubleSpinBox *>("delayDoubleSpinBox");
        title = form->findChild<QLabel *>("titleLabel");
        // A fatal failure in SetUp() keeps the test body from running, so the tests can use these
        // pointers without checking them.
        ASSERT_TRUE(grid && delayPanel && slider && delayBox && title);
        // Shortens the panel's animation so that the waits for it to show or hide end quickly.
        delayPanel->setDuration(1);
    }
    void TearDown() override
    {
        // The form goes while the harness it reacts to still exists, and the record goes last of
        // the three because the harness was given a reference to it.
        form.reset();
        harness.reset();
        product.reset();
        GuiModelTest::TearDown();
    }

    void connectGroups(const Groups &groups)
    {
        // Assigning here destroys the previous record, so a test that connects a second time must
        // call disconnectDevice() first.
        product = std::make_unique<TestProductRecord>(
            0x7101, 0x8, "MOST150", std::vector<TestProductRecord::Vehicle>{{"car", "Car", groups}});
        harness->connectRecord(*product);
    }
    // The gain boxes of the rows, in the order they were made.
    QList<QDoubleSpinBox *> gainBoxes() const
    {
        // Finds every double spin box in the form, so the delay box, which belongs to no row, has
        // to be taken out.
        QList<QDoubleSpinBox *> boxes = form->findChildren<QDoubleSpinBox *>();
        boxes.removeAll(delayBox);
        return boxes;
    }
    QLayout *rowAt(int row, int column) const
    {
        // An empty cell has no item, so null here means that no row was placed there.
        QLayoutItem *item = grid->itemAtPosition(row, column);
        return item ? item->layout() : nullptr;
    }
    // The texts and style sheets of the labels of a row.
    static QStringList rowLabels(QLayout *row)
    {
        QStringList texts;
        // A row's first item must be a layout that holds nothing but labels; the gain box follows
        // as item 1.
        QLayout *labels = row->itemAt(0)->layout();
        for (int i = 0; i < labels->count(); ++i) {
            auto *label = qobject_cast<QLabel *>(labels->itemAt(i)->widget());
            texts << label->text() + "|" + label->styleSheet();
        }
        return texts;
    }

    std::unique_ptr<TestProductRecord> product;
    std::unique_ptr<RecordHarness> harness;
    std::unique_ptr<InputGainsForm> form;
    QGridLayout *grid = nullptr;
    AnimatedWidget *delayPanel = nullptr;
    QSlider *slider = nullptr;
    QDoubleSpinBox *delayBox = nullptr;
    QLabel *title = nullptr;
};

} // namespace

TEST_F(InputGainsFormTest, GroupNamesSplitAtTheSlashIntoTwoSmallLabels)
{
    // The first slash stays with the first label and "N/A" is not split. A second slash stays
    // inside the second label, and the part after a third is left out: "A/B/C/D" gives "A/" and
    // "B/C".
    connectGroups({{"Stereo"}, {"N/A"}, {"Phone/Nav"}, {"Phone/Nav/Voice"}, {"A/B/C/D"}});
    const QString small = "|*{font-size: 10px;}";
    const QList<QStringList> expected = {{"Stereo|"},
                                         {"N/A|"},
                                         {"Phone/" + small, "Nav" + small},
                                         {"Phone/" + small, "Nav/Voice" + small},
                                         {"A/" + small, "B/C" + small}};
    for (int r = 0; r < expected.size(); ++r) {
        SCOPED_TRACE(r);
        // Rows fill from left to right, two to a line: r = 3 is cell (1, 1) and r = 4 is cell (2,
        // 0).
        QLayout *row = rowAt(r / 2, r % 2);
        ASSERT_TRUE(row);
        EXPECT_EQ(rowLabels(row), expected[r]);
    }
}

TEST_F(InputGainsFormTest, RowsFillTwoColumnsAndOnlyLeftRowsCarryTheSpacer)
{
    connectGroups({{"One"}, {"Two"}, {"Three"}});
    ASSERT_EQ(gainBoxes().size(), 3);
    const struct
    {
        int row, column;
        bool spacer;
    } cells[] = {{0, 0, true}, {0, 1, false}, {1, 0, true}};
    for (const auto &cell : cells) {
        SCOPED_TRACE(testing::Message() << cell.row << "," << cell.column);
        QLayout *row = rowAt(cell.row, cell.column);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->count(), cell.spacer ? 3 : 2);
        EXPECT_TRUE(qobject_cast<QDoubleSpinBox *>(row->itemAt(1)->widget()));
        // In a right-hand row the last item is the gain box itself, whose spacerItem() is null.
        EXPECT_EQ(row->itemAt(row->count() - 1)->spacerItem() != nullptr, cell.spacer);
    }
    EXPECT_EQ(rowAt(1, 1), nullptr);
}

TEST_F(InputGainsFormTest, ADisabledGroupUsesUpItsInputAndWritesAreQueued)
{
    connectGroups({{"One"}, {"Two", false}, {"Three"}});
    const QList<QDoubleSpinBox *> boxes = gainBoxes();
    ASSERT_EQ(boxes.size(), 2);
    // The second box belongs to "Three" and writes input 3, because inputs count from 1 and the
    // disabled "Two" keeps number 2 without getting a box.
    enterNumber(boxes[1], 2.5);
    EXPECT_DOUBLE_EQ(model->inputGain(3), 0.0);
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(model->inputGain(3), 2.5);
    EXPECT_DOUBLE_EQ(model->inputGain(2), 0.0);
    EXPECT_DOUBLE_EQ(model->inputGain(1), 0.0);

    // A write still queued when the rows go is dropped with its box.
    enterNumber(boxes[0], -3);
    harness->disconnectDevice();
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(model->inputGain(1), 0.0);
}

TEST_F(InputGainsFormTest, GainStepFollowsTheTuneVersion)
{
    for (auto [version, step] : {std::pair{201, 0.5}, {202, 0.1}}) {
        SCOPED_TRACE(version);
        model->setVersion(version);
        // Disconnecting and connecting again rebuilds the row, so the box that is read was made
        // under the version just set.
        harness->disconnectDevice();
        connectGroups({{"One"}});
        ASSERT_EQ(gainBoxes().size(), 1);
        EXPECT_DOUBLE_EQ(gainBoxes()[0]->singleStep(), step);
    }
}

TEST_F(InputGainsFormTest, SliderAndBoxShowAndWriteTheMonoDelay)
{
    // The slider counts tenths, so 25 stands for 2.5 and a typed 7.3 moves it to 73.
    slider->setValue(25);
    EXPECT_DOUBLE_EQ(delayBox->value(), 2.5);
    EXPECT_FLOAT_EQ(model->monoDelay(), 2.5f);
    enterNumber(delayBox, 7.3);
    EXPECT_EQ(slider->value(), 73);
    EXPECT_FLOAT_EQ(model->monoDelay(), 7.3f);
}

TEST_F(InputGainsFormTest, AProfileSwitchShowsItsValuesWithoutWriting)
{
    connectGroups({{"One"}, {"Two"}});
    model->setInputGain(2, -6.5, 1);
    model->setMonoDelay(2.3f, 1);
    // The last argument is the profile. The two profiles hold different values, so a widget that
    // wrote its old value during the switch would leave 1.5 or 4.0 in profile 1.
    model->setInputGain(1, 1.5, 0);
    model->setMonoDelay(4.0f, 0);
    model->setProfile(1);
    // Lets any queued gain write reach the model before the checks, so a stray one cannot go
    // unnoticed.
    QCoreApplication::processEvents();

    // 2.3 f times 10 in single precision is 23; in double it would be 22.
    EXPECT_EQ(slider->value(), 23);
    EXPECT_DOUBLE_EQ(delayBox->value(), 2.3);
    const QList<QDoubleSpinBox *> boxes = gainBoxes();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_DOUBLE_EQ(boxes[0]->value(), 0.0);
    EXPECT_DOUBLE_EQ(boxes[1]->value(), -6.5);
    EXPECT_FLOAT_EQ(model->monoDelay(1), 2.3f);
    EXPECT_FLOAT_EQ(model->monoDelay(0), 4.0f);
    EXPECT_DOUBLE_EQ(model->inputGain(1, 0), 1.5);
    EXPECT_DOUBLE_EQ(model->inputGain(2, 1), -6.5);
    EXPECT_DOUBLE_EQ(model->inputGain(1, 1), 0.0);
}

TEST_F(InputGainsFormTest, TitleAndDelayPanelFollowTheInputKind)
{
    const struct
    {
        bool analog;
        int version;
        const char *title;
        bool panel;
    } cases[] = {
        {true, 212, "Analog Inputs", false},
        {false, 100, "Digital Inputs", false},
        {false, 101, "Digital Inputs", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        model->setVersion(c.version);
        // Puts the panel in the opposite state first and waits for it, so the final state can only
        // come from a real change. The last case repeats setAnalogInputs(false), which must still
        // update the panel.
        delayPanel->setVisible(!c.panel);
        ASSERT_TRUE(QTest::qWaitFor([&] { return delayPanel->isHidden() == c.panel; }, 5000));
        form->setAnalogInputs(c.analog);
        EXPECT_EQ(title->text(), c.title);
        EXPECT_TRUE(QTest::qWaitFor([&] { return delayPanel->isHidden() != c.panel; }, 5000));
    }
}

TEST_F(InputGainsFormTest, RowsLeaveWithTheDeviceAndAreNeverDoubled)
{
    connectGroups({{"One"}, {"Two/Three"}, {"Four"}});
    ASSERT_EQ(gainBoxes().size(), 3);

    harness->disconnectDevice();
    // A widget given to deleteLater() stays a child of the form until this event is handled, and
    // findChildren() would still count it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gainBoxes().isEmpty());
    EXPECT_TRUE(form->findChildren<QLabel *>().size() == 1); // the title only
    EXPECT_EQ(grid->count(), 0);

    connectGroups({{"Five"}});
    ASSERT_TRUE(rowAt(0, 0));
    EXPECT_EQ(grid->count(), 1);

    // Announces the connection again while the device is already connected; the form must still
    // end up with one row, not two.
    emit harness->connected(true);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(gainBoxes().size(), 1);
    EXPECT_EQ(grid->count(), 1);
    EXPECT_EQ(rowLabels(rowAt(0, 0)), QStringList{"Five|"});
}
