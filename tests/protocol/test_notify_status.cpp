// The flash and file transfer status: update rules, change detection and
// percentages, as tables of report sequences.

#include "protocol/vnp_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vn::vnp::FileTransferStatus;
using vn::vnp::FlashStatus;

// The arguments of one update call: whether a flash job runs, then the upload progress and the
// transfer progress.
struct FlashStep
{
    bool flashing;
    VnpProgress flash;
    VnpProgress transfer;
};

// The expected state, active flag and percentage describe the status after the last step only;
// earlier steps just set the scene.
struct FlashRow
{
    std::string name;
    std::vector<FlashStep> steps;
    int32_t state;
    bool active;
    int32_t percent;
    bool lastChanged; // whether the last step changed anything
};

const VnpProgress none{};
const VnpProgress uploaded{3, 100, 100};
// 50 of 200 programmed is 25 %, the figure behind most percentages in the table.
const VnpProgress programming{5, 200, 50};

// GoogleTest finds this overload by argument lookup and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const FlashRow &row, std::ostream *os)
{
    *os << row.name;
}

class FlashStatusRules : public ::testing::TestWithParam<FlashRow>
{
};

TEST_P(FlashStatusRules, FollowsTheReports)
{
    const FlashRow &row = GetParam();
    // Starts fresh for each row, so no row depends on another.
    FlashStatus status;
    bool changed = false;
    for (const FlashStep &step : row.steps) {
        // Overwritten by each step, so the last result is the one compared with lastChanged.
        changed = status.update(step.flashing, step.flash, step.transfer);
    }
    EXPECT_EQ(status.state(), row.state);
    EXPECT_EQ(status.active(), row.active);
    EXPECT_EQ(status.percent(), row.percent);
    EXPECT_EQ(changed, row.lastChanged);
}

// With both parts known the percentage is their average, rounded down: 20 of 80 uploaded gives (25
// + 0) / 2 = 12. With no upload known, programming counts alone, as in 25 or 100. Values outlive a
// change of state: UploadFailed still shows (100 + 0) / 2 = 50. Without a flash job new values are
// not taken in, so a fresh status stays at 0. The row names become part of the test names, so they
// must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashStatusRules,
    ::testing::Values(
        FlashRow{"NothingKnownYet", {{true, none, none}}, FlashStatus::Uploading, true, 0, true},
        // Nothing programmed yet counts as 0 %: (50 + 0) / 2.
        FlashRow{"UploadHalfDone", {{true, {2, 80, 40}, none}}, FlashStatus::Uploading, true, 25, true},
        // Upload 100 %, programming 25 %: (100 + 25) / 2.
        FlashRow{"ProgrammingAfterUpload",
                 {{true, uploaded, none}, {true, uploaded, programming}},
                 FlashStatus::Programming,
                 true,
                 62,
                 true},
        FlashRow{"ProgrammingWithoutUpload",
                 {{true, none, programming}},
                 FlashStatus::Programming,
                 true,
                 25,
                 true},
        FlashRow{"IdenticalReportChangesNothing",
                 {{true, uploaded, none}, {true, uploaded, programming}, {true, uploaded, programming}},
                 FlashStatus::Programming,
                 true,
                 62,
                 false},
        FlashRow{"SizePhaseRestartsTheUpload",
                 {{true, {2, 100, 40}, none}, {true, {1, 400, 300}, none}},
                 FlashStatus::Uploading,
                 true,
                 0,
                 true},
        // Transfer phase 2 still counts as uploading.
        FlashRow{"UploadDuringTransferPhase2",
                 {{true, {2, 80, 20}, {2, 9, 9}}},
                 FlashStatus::Uploading,
                 true,
                 12,
                 true},
        FlashRow{"UploadFailed",
                 {{true, uploaded, none}, {true, {4, 0, 0}, none}},
                 FlashStatus::UploadFailed,
                 false,
                 50,
                 true},
        FlashRow{"UnknownFlashPhase",
                 {{true, uploaded, none}, {true, {9, 1, 1}, none}},
                 FlashStatus::Uploading,
                 true,
                 50,
                 false},
        FlashRow{"FlashingStarted", {{true, none, {1, 0, 0}}}, FlashStatus::FlashingStarted, true, 0, true},
        FlashRow{"CheckingFile", {{true, none, {3, 0, 0}}}, FlashStatus::CheckingFile, true, 0, true},
        FlashRow{"DeletingFile", {{true, none, {4, 0, 0}}}, FlashStatus::DeletingFile, true, 0, true},
        FlashRow{
            "LastProgrammingPhase", {{true, none, {10, 10, 10}}}, FlashStatus::Programming, true, 100, true},
        FlashRow{"Verifying",
                 {{true, none, programming}, {true, none, {11, 0, 0}}},
                 FlashStatus::Verifying,
                 true,
                 25,
                 true},
        FlashRow{"Complete", {{true, none, {12, 0, 0}}}, FlashStatus::Complete, false, 0, true},
        FlashRow{"Failed", {{true, none, {14, 0, 0}}}, FlashStatus::Failed, false, 0, true},
        FlashRow{"Phase13KeepsTheState",
                 {{true, none, programming}, {true, none, {13, 0, 0}}},
                 FlashStatus::Programming,
                 true,
                 25,
                 false},
        FlashRow{"PhaseAbove14KeepsTheState",
                 {{true, none, programming}, {true, none, {15, 0, 0}}},
                 FlashStatus::Programming,
                 true,
                 25,
                 false},
        // The values stay; only the state and the active flag go back.
        FlashRow{"NoFlashJobMeansIdle",
                 {{true, uploaded, none}, {true, uploaded, programming}, {false, uploaded, programming}},
                 FlashStatus::Idle,
                 false,
                 62,
                 true},
        FlashRow{
            "NoFlashJobFromTheStart", {{false, uploaded, programming}}, FlashStatus::Idle, false, 0, false}),
    [](const ::testing::TestParamInfo<FlashRow> &info) { return info.param.name; });

TEST(FlashStatus, CopyIsASnapshot)
{
    FlashStatus status;
    // One call can bring both reports at once; the status goes straight to Programming without an
    // Uploading step.
    status.update(true, uploaded, programming);
    const FlashStatus copy = status;
    // Changes only the original. The copy must keep both its state and its counts.
    status.update(true, uploaded, {12, 0, 0});
    EXPECT_EQ(copy.state(), FlashStatus::Programming);
    // This is the raw position, 50 of 200, not a percentage.
    EXPECT_EQ(copy.programmingDone(), 50u);
    EXPECT_EQ(status.state(), FlashStatus::Complete);
}

TEST(FileTransferStatus, StateByPhaseAndPercent)
{
    struct Row
    {
        int32_t phase;
        // A total of 0 must give 0 % and not a division by zero, even with a position of 10.
        // Percentages round down: 199 of 200 is 99.5 and shows as 99, so 100 appears only at the
        // end.
        uint64_t total, position;
        int32_t state, percent;
    };
    const Row rows[] = {
        {0, 0, 0, FileTransferStatus::Idle, 0},
        {1, 200, 50, FileTransferStatus::Transferring, 25},
        {2, 200, 199, FileTransferStatus::Transferring, 99},
        {3, 200, 200, FileTransferStatus::Done, 100},
        {4, 0, 10, FileTransferStatus::Failed, 0},
        {9, 10, 5, FileTransferStatus::Idle, 50},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.phase);
        // A new object for each row, because the first report is treated differently from later
        // ones.
        FileTransferStatus status;
        EXPECT_FALSE(status.valid());
        // Holds even for the all-zero row, which leaves the state Idle at 0 %. Comparing values
        // alone could miss that report; the valid flag turns true with it.
        EXPECT_TRUE(status.update({row.phase, row.total, row.position})) << "the first report always counts";
        EXPECT_TRUE(status.valid());
        EXPECT_EQ(status.state(), row.state);
        // The percentage does not depend on the phase: the unknown phase 9 gives Idle, yet 5 of 10
        // still counts as 50.
        EXPECT_EQ(status.percent(), row.percent);
        // The same report a second time changes nothing and must say so, as callers use the result
        // to decide whether to notify.
        EXPECT_FALSE(status.update({row.phase, row.total, row.position}));
    }
}

} // namespace
