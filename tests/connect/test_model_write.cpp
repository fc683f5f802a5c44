#include "connect_fixture.h"

#include <thread>

using namespace connecttest;
using vndsp::connect::ModelUpdateRequest;
using vndsp::model::AbstractModel;
using vndsp::model::DspModel;

namespace {

// Everything queued, without waiting.
std::vector<ModelUpdateRequest> drain(TestConnectPrivate &d)
{
    std::vector<ModelUpdateRequest> out;
    ModelUpdateRequest request;
    while (d.modelRequests.pop(d, request, 0, false))
        out.push_back(request);
    return out;
}

} // namespace

TEST_F(ConnectTest, NothingPendingWritesNothing)
{
    model->syncReset();
    EXPECT_TRUE(d->writeModel(false));
    EXPECT_TRUE(device.writes.empty());
    EXPECT_TRUE(device.paramWrites.empty());
}

TEST_F(ConnectTest, WriteOutcomes)
{
    const struct
    {
        const char *name;
        bool rename; // also a change that needs a settings write
        bool writeOk;
        bool paramAnswers;
        bool result;
        std::size_t writes;
        std::size_t paramWrites;
    } rows[] = {
        {"feature word only", false, true, true, true, 0, 1},
        {"both", true, true, true, true, 1, 1},
        {"settings write fails", true, false, true, false, 1, 0},
        {"feature write unanswered", false, true, false, false, 0, 1},
        // The settings write succeeding must not answer for the parameter.
        {"write ok, feature write unanswered", true, true, false, false, 1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        model->syncReset();
        device.writes.clear();
        device.paramWrites.clear();
        // Each row alone: what a failed row owes would go with the next.
        d->untaken = {};
        device.writeOk = row.writeOk;
        device.paramWriteAnswers = row.paramAnswers;
        model->setModelOption(DspModel::OptionBassControlSub,
                              !model->modelOption(DspModel::OptionBassControlSub));
        if (row.rename)
            model->setName(std::string("tune ") + row.name);

        EXPECT_EQ(d->writeModel(false), row.result);
        EXPECT_EQ(device.writes.size(), row.writes);
        ASSERT_EQ(device.paramWrites.size(), row.paramWrites);
        if (row.paramWrites) {
            EXPECT_EQ(device.paramWrites[0].first, VNP_DSP_PARAM_FEATURES);
            EXPECT_EQ((device.paramWrites[0].second & 0x2) != 0,
                      model->modelOption(DspModel::OptionBassControlSub));
        }
    }
}

TEST_F(ConnectTest, FeatureWordCarriesBassControl)
{
    model->syncReset();
    model->setModelOption(DspModel::OptionBassControlSub, true);
    ASSERT_TRUE(d->writeModel(false));
    ASSERT_EQ(device.paramWrites.size(), 1u);
    EXPECT_EQ(device.paramWrites[0].first, 12);
    EXPECT_EQ(device.paramWrites[0].second & 0x2, 0x2u);
    EXPECT_TRUE(device.writes.empty());
}

// However many changes come, one record waits: the newest, since a record
// only wakes the writer, which takes everything pending at once.
TEST_F(ConnectTest, ModelChangesCoalesceUntilSyncReset)
{
    model->setName("first");
    EXPECT_EQ(drain(*d).size(), 1u);

    model->setName("second");
    EXPECT_FALSE(d->modelWritesIdle());
    model->syncReset();
    EXPECT_TRUE(drain(*d).empty());
    EXPECT_TRUE(d->modelWritesIdle());

    for (int i = 0; i < 10000; ++i)
        model->setName("burst " + std::to_string(i));
    emit model->modelUpdated(AbstractModel::UpdateSpeaker, 0x40, 2, DspModel::FrontLeftWoofer);
    const auto queued = drain(*d);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].modelUpdateType, AbstractModel::UpdateSpeaker);
}

// The push runs on the thread that changed the model, with no event loop
// in between.
TEST_F(ConnectTest, ChangeOnAnotherThreadIsQueuedAtOnce)
{
    std::thread other([this] { emit model->modelUpdated(AbstractModel::UpdateMaster, 1, 0); });
    other.join();
    const auto queued = drain(*d);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].modelUpdateType, AbstractModel::UpdateMaster);
}

TEST_F(ConnectTest, RecordOnlyWakesTheWriter)
{
    model->syncReset();
    emit model->modelUpdated(static_cast<AbstractModel::ModelUpdateType>(7), 0);
    auto queued = drain(*d);
    ASSERT_EQ(queued.size(), 1u);
    model->setName("pending");

    // Type 7 writes nothing, even with a change pending.
    EXPECT_TRUE(d->processModelRequest(queued[0]));
    EXPECT_TRUE(device.writes.empty());
    EXPECT_TRUE(device.paramWrites.empty());
    EXPECT_NE(model->syncFlags() & DspModel::GlobalSyncName, 0u) << "the change stays pending";

    // A change supersedes a queued type 7, never the other way round.
    emit model->modelUpdated(static_cast<AbstractModel::ModelUpdateType>(7), 0);
    model->setName("pending again");
    emit model->modelUpdated(static_cast<AbstractModel::ModelUpdateType>(7), 0);
    queued = drain(*d);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].modelUpdateType, 7);
    EXPECT_TRUE(d->processModelRequest(queued[0]));
    EXPECT_EQ(device.writes.size(), 1u);
    // A record after the write finds the change written.
    EXPECT_TRUE(d->processModelRequest(queued[0]));
    EXPECT_EQ(device.writes.size(), 1u);
}
