/*
 * Checks which rows of the filter type and filter design lists can be chosen, what their roles
 * return, and how a stored type that is not allowed appears in the editor form. The lists are
 * built for one speaker, but their flags follow the class of the model's current speaker, so the
 * tests switch speakers under lists that already exist. A table of bit masks gives the expected
 * rows for each class, and expectRows() compares a whole list with one mask.
 */
#include "editor_test_support.h"

#include "editors/filter_editor_form.h"
#include "editors/filter_list_models.h"

#include <QBrush>
#include <QComboBox>
#include <QSignalSpy>
#include <QStringListModel>

namespace {

// Rows that can be chosen, bit per row.
struct ClassCase
{
    DspModel::SpeakerType type;
    DspModel::SpeakerClass expectedClass;
    unsigned types;
    unsigned designs;
};

constexpr unsigned AllDesigns = 0x1F;
// An enum value can serve as the shift because each row's UserRole equals its row number, which
// expectRows() checks. High Pass is row 2, for example, so its bit is 1u << 2 = 4.
constexpr unsigned BiquadOnly = 1u << SpeakerModel::RBJ;
constexpr unsigned NoneOnly = 1u << SpeakerModel::NoFilter;

const ClassCase classCases[] = {
    {DspModel::FrontLeftTweeter, DspModel::Tweeter, NoneOnly | 1u << SpeakerModel::HighPass, AllDesigns},
    {DspModel::CenterMidrange, DspModel::Midrange, 0xF, AllDesigns},
    {DspModel::FrontLeftWoofer, DspModel::Woofer, 0xF, BiquadOnly},
    {DspModel::LeftSubWoofer, DspModel::SubWoofer,
     NoneOnly | 1u << SpeakerModel::LowPass | 1u << SpeakerModel::BandPass, BiquadOnly},
    {DspModel::CenterFullrange, DspModel::Fullrange, NoneOnly, AllDesigns},
    {DspModel::LeftSurround, DspModel::Surround, NoneOnly, AllDesigns},
    {DspModel::FrontLeftMidwoofer, DspModel::Midwoofer, NoneOnly, AllDesigns},
    // No current speaker answers as class NoClass.
    {DspModel::NoSpeaker, DspModel::NoClass, NoneOnly, AllDesigns},
};

// Bit r of choosable decides row r: mask 5 allows rows 0 and 2 and refuses rows 1 and 3. An empty
// list would pass without a single check, so the caller asserts the row counts first.
void expectRows(const QAbstractListModel &list, unsigned choosable, const std::string &what)
{
    for (int row = 0; row < list.rowCount(); ++row) {
        SCOPED_TRACE(what + " row " + std::to_string(row));
        const QModelIndex index = list.index(row);
        const bool canChoose = (choosable >> row) & 1u;
        // 33 is Qt::ItemIsSelectable (1) plus Qt::ItemIsEnabled (32).
        EXPECT_EQ(int(list.flags(index)), canChoose ? 33 : 0);
        const QVariant foreground = list.data(index, Qt::ForegroundRole);
        // A choosable row gives no colour of its own, which leaves the choice to the view.
        if (canChoose)
            EXPECT_FALSE(foreground.isValid());
        else
            EXPECT_EQ(foreground.value<QBrush>(), QBrush(Qt::darkGray));
        EXPECT_EQ(list.data(index, Qt::SizeHintRole).toSize(), QSize(22, 22));
        EXPECT_EQ(list.data(index, Qt::UserRole).toInt(), row);
    }
}

} // namespace

using FilterLists = EditorTest;

TEST_F(FilterLists, RowsThatCanBeChosenFollowTheCurrentSpeakersClass)
{
    // Both lists serve all the cases, so an answer tied to the constructor's speaker or kept from
    // an earlier case would fail.
    FilterTypeListModel types(DspModel::FrontLeftMidrange, nullptr);
    FilterModelListModel designs(DspModel::FrontLeftMidrange, nullptr);
    ASSERT_EQ(types.rowCount(), 4);
    ASSERT_EQ(designs.rowCount(), 5);
    for (const ClassCase &c : classCases) {
        const std::string name = DspModel::speakerKeyName(c.type);
        if (c.type != DspModel::NoSpeaker) {
            ASSERT_EQ(model->speaker(c.type)->speakerClass(), c.expectedClass) << name;
        }
        model->setCurrentSpeakerType(c.type);
        expectRows(types, c.types, name + " types");
        expectRows(designs, c.designs, name + " designs");
    }
}

TEST_F(FilterLists, TextsToolTipsAndRowsOutsideTheLists)
{
    useSpeaker(DspModel::FrontLeftMidrange);
    FilterTypeListModel types(DspModel::FrontLeftMidrange, nullptr);
    FilterModelListModel designs(DspModel::FrontLeftMidrange, nullptr);
    const QStringList typeTexts = {"None", "Low Pass", "High Pass", "Band Pass"};
    const QStringList typeTips = {"None", "Low-Pass Filter", "High-Pass Filter", "Band-Pass Filter"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(types.data(types.index(row), Qt::DisplayRole).toString(), typeTexts[row]);
        EXPECT_EQ(types.data(types.index(row), Qt::ToolTipRole).toString(), typeTips[row]);
    }
    const QModelIndex lr = designs.index(3);
    EXPECT_EQ(designs.data(lr, Qt::UserRole).toInt(), int(SpeakerModel::L_R));
    EXPECT_EQ(designs.data(lr, Qt::DisplayRole).toString(), "Linkwitz-Riley");
    EXPECT_EQ(designs.data(designs.index(4), Qt::DisplayRole).toString(), "Biquad");
    EXPECT_FALSE(designs.data(lr, Qt::DecorationRole).isValid());

    // index() refuses rows past the end, so the rows come from a longer list.
    const QStringListModel longer(QStringList(6, QStringLiteral("row")));
    // Row 4 is one past the last type row and row 5 one past the last design row, so a bound that
    // is off by one shows up. The default QModelIndex below, with row -1, tests the other end.
    const QModelIndex typeRow4 = longer.index(4);
    const QModelIndex designRow5 = longer.index(5);
    for (const auto &[list, index] : {std::pair<const QAbstractListModel *, QModelIndex>{&types, typeRow4},
                                      {&designs, designRow5},
                                      {&types, QModelIndex()},
                                      {&designs, QModelIndex()}}) {
        for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::ForegroundRole),
                         int(Qt::SizeHintRole), int(Qt::UserRole)})
            EXPECT_FALSE(list->data(index, role).isValid()) << index.row() << " role " << role;
        EXPECT_EQ(int(list->flags(index)), 0) << index.row();
    }
}

TEST_F(FilterLists, ANewCurrentSpeakerChangesTheNextAnswerWithoutAModelSignal)
{
    useSpeaker(DspModel::FrontLeftMidrange);
    FilterTypeListModel types(DspModel::FrontLeftMidrange, nullptr);
    const QModelIndex lowPass = types.index(SpeakerModel::LowPass);
    ASSERT_EQ(int(types.flags(lowPass)), 33);
    // The spies start before the switch and their counts are summed, so one signal of any of the
    // three kinds fails the test. A view has to ask for the flags again by itself.
    QSignalSpy changed(&types, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&types, &QAbstractItemModel::modelReset);
    QSignalSpy layout(&types, &QAbstractItemModel::layoutChanged);
    useSpeaker(DspModel::FrontLeftTweeter);
    EXPECT_EQ(int(types.flags(lowPass)), 0);
    EXPECT_EQ(types.speakerType(), int(DspModel::FrontLeftMidrange));
    EXPECT_EQ(changed.count() + reset.count() + layout.count(), 0);
}

TEST_F(FilterLists, AComboBoxStillShowsAStoredTypeItsClassCannotChoose)
{
    SpeakerModel *speaker = useSpeaker(DspModel::FrontLeftFullrange);
    // The fullrange class can choose only None, so this stores a type that the user could not
    // pick. It is stored before the form is built, so the form has to show what it finds.
    speaker->setFilter(SpeakerModel::HighPass, SpeakerModel::Butterworth, 5000, 200, 24, 24);
    FilterEditorForm form;
    auto *types = child<QComboBox>(&form, "filterTypeComboBox");
    EXPECT_EQ(types->currentIndex(), int(SpeakerModel::HighPass));
    EXPECT_EQ(types->currentText(), "High Pass");
    // Flags of 0 keep the user from picking the row, but do not stop code from making it the
    // current index.
    EXPECT_EQ(int(types->model()->flags(types->model()->index(SpeakerModel::HighPass, 0))), 0);
}
