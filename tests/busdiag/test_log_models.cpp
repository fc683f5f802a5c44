// The bus log's records and table models, without a widget.

#include "busdiag/log_models.h"

#include <QSignalSpy>
#include <QTime>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vndsp::masternode;

namespace {

// 13:05:09.042
constexpr int Moment = ((13 * 60 + 5) * 60 + 9) * 1000 + 42;

// Reads a row the way a view would, through index() and data() with the default display role. An
// invalid value turns into an empty string, so a cell without data and a cell with an empty text
// compare equal here.
std::vector<std::string> rowTexts(AbstractLogTableModel &model, int row)
{
    std::vector<std::string> texts;
    for (int column = 0; column < model.columnCount(); ++column)
        texts.push_back(model.data(model.index(row, column)).toString().toStdString());
    return texts;
}

// A model holding just the record.
template <typename Model> std::vector<std::string> texts(AbstractLog *log)
{
    Model model;
    model.appendLog(log);
    // The texts are copied into std::string before the local model is destroyed, so the result
    // does not depend on the model or the record.
    return rowTexts(model, 0);
}

struct RowCase
{
    const char *name;
    // A function rather than a ready row, so that the record and its model are built inside the
    // running test and not while the static table is initialised.
    std::function<std::vector<std::string>()> row;
    std::vector<std::string> expected;
};

class LogRows : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(LogRows, ShowTheRecordsTexts)
{
    EXPECT_EQ(GetParam().row(), GetParam().expected);
}

const RowCase rowCases[] = {
    {"MostSent",
     [] {
         MostMsgStruct msg{};
         msg.address = 0x0401;
         msg.fblockId = 0x22;
         msg.instId = 0x01;
         msg.fktId = 0x400;
         msg.opType = 2;
         msg.length = 1;
         msg.data[0] = 0x64;
         // The 0 makes the direction TX; the CAN and UDS cases that pass 1 expect RX. Each data
         // byte takes two hex digits and a space, so 0x64 reads "64 " with the blank kept at the
         // end.
         return texts<MostLogTableModel>(new MostLog(msg, 0, Moment));
     },
     {"13:05:09.042", "TX", "401", "22", "01", "400", "02", "64 ",
      "AudioAmplifier.InstId=1.VN_AmpVolume.SetGet.64"}},
    {"CanWithoutData",
     [] {
         CanFrameStruct frame{};
         frame.identifier = 0x3C3;
         return texts<CanLogTableModel>(new CanLog(frame, 1, Moment));
     },
     {"13:05:09.042", "RX", "3C3", "", ""}},
    {"UdsService",
     [] {
         UdsMsgStruct msg{};
         msg.serviceId = 0x10;
         msg.length = 2;
         msg.data[0] = 0x0A;
         msg.data[1] = 0xFF;
         auto row = texts<UdsLogTableModel>(new UdsLog(msg, 1, Moment));
         // Drops the last of the five columns, so the expected list checks only time, direction,
         // service and data bytes.
         row.pop_back();
         return row;
     },
     {"13:05:09.042", "RX", "10", "0A FF "}},
    {"A2bMasterNode",
     [] {
         A2bMsgStruct msg{};
         msg.targetNode = 0xFFFF;
         msg.functionBlock = 0x22;
         auto row = texts<A2bLogTableModel>(new A2bLog(msg, 1, Moment));
         // Keeps columns 2 and 3 of the six, the target node and the function block; the end
         // iterator at 4 is exclusive.
         return std::vector<std::string>(row.begin() + 2, row.begin() + 4);
     },
     {"FFFF", "22"}},
    {"MostNetworkEvent",
     [] { return texts<MostLogTableModel>(new MostLog(MostEventType(7), 0, Moment)); },
     {"13:05:09.042", "Network", "", "", "", "", "", "", "Network Up"}},
    {"A2bDiscoveryEvent",
     [] {
         // The node count is written in hex, so 12 nodes appear as "0c" in the text.
         return texts<A2bLogTableModel>(new A2bLog(A2bEventDiscoveryStatus, Discovery{1, 12}, Moment));
     },
     {"13:05:09.042", "Network", "", "", "", ".Discovery.Success. 0c nodes discovered"}},
    {"MidnightAndEvening",
     [] {
         // Not one row but the time cell of two separate records: the first millisecond of a day
         // and the last, 24 * 3600 * 1000 - 1 = 86399999.
         std::vector<std::string> times;
         for (int ms : {0, 86399999}) {
             CanFrameStruct frame{};
             times.push_back(texts<CanLogTableModel>(new CanLog(frame, 0, ms))[0]);
         }
         return times;
     },
     {"00:00:00.000", "23:59:59.999"}},
};

// The name becomes part of the test's name, so each must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Records, LogRows, ::testing::ValuesIn(rowCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LogRecords, AnOverlongMessageShowsWhatItsFieldHolds)
{
    MostMsgStruct most{};
    most.length = 300;
    for (size_t i = 0; i < MOST_MSG_DATA_SIZE; ++i)
        most.data[i] = uint8_t(i);
    const MostLog log(most, 1, Moment);
    // At three characters a byte, 768 characters are 256 bytes. The claimed length of 300 would
    // give 900, so the text is bounded by the array and not by the length field.
    EXPECT_EQ(log.param().size(), 768);
    EXPECT_TRUE(log.param().endsWith(QStringLiteral("FE FF ")));

    CanFrameStruct can{};
    can.length = 0xFFFF;
    // Same bound for CAN: 8 bytes of 3 characters, although the length says 65535.
    EXPECT_EQ(CanLog(can, 1, Moment).param().size(), 24);
}

TEST(LogRecords, TakeTheTimeOfTheirCreationNotOfTheirDisplay)
{
    const int before = QTime::currentTime().msecsSinceStartOfDay();
    // The clock is read between two other readings, so the record's time must lie between them.
    const CanLog log(CanFrameStruct{}, 1, AbstractLog::now());
    const int after = QTime::currentTime().msecsSinceStartOfDay();
    EXPECT_GE(log.msecsOfDay(), before);
    EXPECT_LE(log.msecsOfDay(), after);
}

TEST(LogModels, HeadersRolesAndRanges)
{
    A2bLogTableModel a2b;
    EXPECT_EQ(a2b.columnCount(), 6);
    EXPECT_EQ(a2b.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Target Node"));
    EXPECT_FALSE(a2b.headerData(2, Qt::Vertical).isValid());
    EXPECT_FALSE(a2b.headerData(2, Qt::Horizontal, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(a2b.headerData(6, Qt::Horizontal).isValid());
    EXPECT_EQ(MostLogTableModel().columnCount(), 9);
    EXPECT_EQ(CanLogTableModel().columnCount(), 5);
    UdsLogTableModel uds;
    EXPECT_EQ(uds.columnCount(), 5);
    EXPECT_EQ(uds.headerData(2, Qt::Horizontal).toString(), QStringLiteral("SID"));

    UdsMsgStruct msg{};
    msg.serviceId = 0x22;
    uds.appendLog(new UdsLog(msg, 0, Moment));
    const QModelIndex cell = uds.index(0, 2);
    EXPECT_EQ(uds.data(cell, Qt::EditRole), uds.data(cell, Qt::DisplayRole));
    EXPECT_FALSE(uds.data(cell, Qt::ToolTipRole).isValid());
    // The model has one row, so index(1, 2) is already an invalid index, and data() must answer it
    // with an invalid value just as it does the default one below.
    EXPECT_FALSE(uds.data(uds.index(1, 2)).isValid());
    EXPECT_FALSE(uds.data(QModelIndex()).isValid());
    EXPECT_FALSE(uds.flags(cell) & Qt::ItemIsEditable);
}

TEST(LogModels, ClearResetsAndAppendingStartsAgainAtRowZero)
{
    CanLogTableModel model;
    QSignalSpy aboutToReset(&model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Clearing an empty model still has to send both reset signals.
    model.clear();
    EXPECT_EQ(aboutToReset.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);

    model.appendLog(new CanLog(CanFrameStruct{}, 0, Moment));
    model.appendLog(new CanLog(CanFrameStruct{}, 0, Moment));
    model.clear();
    // Created after the clear, so it counts only the insertion that follows.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.appendLog(new CanLog(CanFrameStruct{}, 1, Moment));
    ASSERT_EQ(inserted.count(), 1);
    // The signal's arguments are parent, first and last. Had the clear left the two earlier rows
    // counted, first would be 2.
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 0);
}

TEST(LogModels, AppendingABatchIsOneInsertion)
{
    CanLogTableModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    std::vector<AbstractLog *> batch;
    for (uint32_t id : {1u, 2u, 3u}) {
        CanFrameStruct frame{};
        frame.identifier = id;
        batch.push_back(new CanLog(frame, 1, Moment));
    }
    model.appendLogs(batch);
    ASSERT_EQ(inserted.count(), 1);
    // One signal covers rows 0 to 2; a signal per record would have made the count 3.
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 2);
    EXPECT_EQ(model.data(model.index(2, 2)).toString(), QStringLiteral("03"));
}

// The identifier serves as the row's mark, so a test can tell from column 2 which records are
// left.
CanLog *canRow(uint32_t id)
{
    CanFrameStruct frame{};
    frame.identifier = id;
    return new CanLog(frame, 1, Moment);
}

TEST(LogModels, PastTheLimitTheOldestRowsLeaveInOneBlock)
{
    CanLogTableModel model;
    model.setRowLimit(1000);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

    std::vector<AbstractLog *> batch;
    for (uint32_t id = 0; id < 1500; ++id)
        batch.push_back(canRow(id));
    model.appendLogs(batch);
    // Past the limit the log shrinks to nine tenths of it, 900 rows, not to 1000. The surplus 600
    // records never become rows, so nothing is removed and identifiers 600 to 1499 remain.
    EXPECT_EQ(model.rowCount(), 900);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(model.data(model.index(899, 2)).toString(), logHexText(1499));
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), logHexText(600));

    // Drops only the pointers, not the records. Left in, they would be handed to the model a
    // second time.
    batch.clear();
    for (uint32_t id = 1500; id < 1600; ++id)
        batch.push_back(canRow(id));
    model.appendLogs(batch);
    // 900 + 100 is exactly the limit, which does not yet trim.
    EXPECT_EQ(model.rowCount(), 1000);
    EXPECT_EQ(removed.count(), 0);

    model.appendLog(canRow(1600));
    EXPECT_EQ(model.rowCount(), 900);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    // Row 1001 passes the limit, so 101 rows, 0 to 100, leave in one removal: identifiers 600 to
    // 700 go and 701 to 1600 stay.
    EXPECT_EQ(removed[0][2].toInt(), 100);
    EXPECT_EQ(model.data(model.index(899, 2)).toString(), logHexText(1600));
}

} // namespace
