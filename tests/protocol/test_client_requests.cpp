// The protocol client's requests on their own: how each fills its job and
// reads its result back, transaction ids, and what requests do before any
// link exists.

#include "protocol/vnp_client.h"
#include "protocol/vnp_client_p.h"
#include "protocol/vnp_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The wait only checks that the result arrived within the bound. get() then blocks until a value
// exists and empties the future, so each future is handed in once.
template <typename T> T resultWithin(std::future<T> &future, std::chrono::seconds bound = 5s)
{
    EXPECT_EQ(future.wait_for(bound), std::future_status::ready);
    return future.get();
}

TEST(ClientRequestFill, CutsTextsAt255CharactersAndKeepsTheTerminator)
{
    char field[VNP_JOB_PATH_SIZE];
    // Filling with 'x' first makes any byte that copyText leaves alone visible. A missing
    // terminator cannot hide behind a zero that was already there.
    std::memset(field, 'x', sizeof field);
    vn::request::copyText(field, std::string(300, 'p'));
    EXPECT_EQ(std::string(field), std::string(255, 'p'));

    // The field still holds 255 'p' characters here. "short" takes indices 0 to 4 and its
    // terminator index 5, so index 6 is the first byte that only a full zero fill clears.
    vn::request::copyText(field, "short");
    EXPECT_EQ(std::string(field), "short");
    EXPECT_EQ(field[VNP_JOB_PATH_SIZE - 1], '\0');
    EXPECT_EQ(field[6], '\0') << "the field is zero-filled behind the text";
}

TEST(ClientRequestFill, SplitsAPathIntoDirectoryAndFileName)
{
    // On Windows the preferred separator is a wide character, hence the cast. The expected
    // directories end in this separator whichever one the input path used.
    const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
    struct Case
    {
        std::string path, directory, fileName;
    };
    // The directory part gets a separator appended even when it is the root, so "/flash.img"
    // yields "/" plus the separator. A bare file name yields an empty directory with no separator
    // at all, which keeps it relative.
    const Case cases[] = {
        {"/tmp/backup/config.bin", std::string("/tmp/backup") + sep, "config.bin"},
        {"config.bin", "", "config.bin"},
        {"/flash.img", std::string("/") + sep, "flash.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char directory[VNP_JOB_PATH_SIZE];
        char fileName[VNP_JOB_PATH_SIZE];
        vn::request::splitPath(c.path, directory, fileName);
        EXPECT_EQ(std::string(directory), c.directory);
        EXPECT_EQ(std::string(fileName), c.fileName);
    }
}

TEST(ClientRequestFill, MessageCopiesKeepNoMoreThanTheRecordHolds)
{
    CanFrameStruct can{};
    can.firstByte = 7;
    can.identifier = 0x123;
    // A nonzero marker, so a plain struct copy would fail the check for zero below. The same trick
    // is used for the MOST message's unused byte.
    can.reserved = 0xDEADBEEF;
    can.flags = 0x11;
    // More than the data array holds. The copy must lower the length along with the bytes, or a
    // later reader would run past the array.
    can.length = 12;
    for (uint8_t i = 0; i < CAN_FRAME_DATA_SIZE; ++i) {
        // Counting from 1 leaves no data byte zero, so a byte that was not copied differs from the
        // original.
        can.data[i] = static_cast<uint8_t>(i + 1);
    }
    const CanFrameStruct canCopy = vn::request::canFrame(can);
    EXPECT_EQ(canCopy.firstByte, 7);
    EXPECT_EQ(canCopy.identifier, 0x123u);
    EXPECT_EQ(canCopy.reserved, 0u) << "the word after the identifier is not carried";
    EXPECT_EQ(canCopy.flags, 0x11);
    EXPECT_EQ(canCopy.length, CAN_FRAME_DATA_SIZE);
    EXPECT_EQ(std::memcmp(canCopy.data, can.data, CAN_FRAME_DATA_SIZE), 0);

    MostMsgStruct most{};
    most.address = 0x0102;
    most.fblockId = 3;
    most.instId = 4;
    most.fktId = 0x0506;
    most.opType = 7;
    most.unused = 0xEE;
    // Three bytes are filled but only two are announced. The third must come out as zero, which
    // shows that the length decides what is copied, not the array size.
    most.length = 2;
    most.data[0] = 0xA1;
    most.data[1] = 0xA2;
    most.data[2] = 0xA3;
    const MostMsgStruct mostCopy = vn::request::mostMessage(most);
    EXPECT_EQ(mostCopy.address, 0x0102);
    EXPECT_EQ(mostCopy.fblockId, 3);
    EXPECT_EQ(mostCopy.instId, 4);
    EXPECT_EQ(mostCopy.fktId, 0x0506);
    EXPECT_EQ(mostCopy.opType, 7);
    EXPECT_EQ(mostCopy.unused, 0);
    EXPECT_EQ(mostCopy.length, 2);
    EXPECT_EQ(mostCopy.data[1], 0xA2);
    EXPECT_EQ(mostCopy.data[2], 0) << "only length data bytes travel";

    UdsMsgStruct uds{};
    uds.serviceId = 0x22;
    uds.length = 1000;
    // Marking the last byte of the array shows that an oversized length is cut to exactly the
    // capacity and not to something shorter.
    uds.data[UDS_MSG_DATA_SIZE - 1] = 0x5A;
    const UdsMsgStruct udsCopy = vn::request::udsMessage(uds);
    EXPECT_EQ(udsCopy.serviceId, 0x22);
    EXPECT_EQ(udsCopy.length, UDS_MSG_DATA_SIZE);
    EXPECT_EQ(udsCopy.data[UDS_MSG_DATA_SIZE - 1], 0x5A);

    A2bMsgStruct a2b{};
    a2b.targetNode = 2;
    a2b.functionBlock = 0x1234;
    a2b.length = 65;
    a2b.payload[63] = 0x77;
    const A2bMsgStruct a2bCopy = vn::request::a2bMessage(a2b);
    EXPECT_EQ(a2bCopy.targetNode, 2);
    EXPECT_EQ(a2bCopy.functionBlock, 0x34) << "only the low byte travels";
    EXPECT_EQ(a2bCopy.length, A2B_MSG_PAYLOAD_SIZE);
    EXPECT_EQ(a2bCopy.payload[63], 0x77);
}

TEST(ClientRequestFill, I2cWritesAndReadsAtMost128Bytes)
{
    // Each byte holds its own index, so finding 127 at index 127 proves both the order and that
    // the last byte within the limit was copied. Of 200 bytes to write and 300 to read, 128 each
    // remain.
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    const VnpJobA2bI2c big = vn::request::a2bI2c(0x50, 9, bytes, 300);
    EXPECT_EQ(big.address, 0x50);
    EXPECT_EQ(big.value, 9);
    EXPECT_EQ(big.writeCount, 128);
    EXPECT_EQ(big.writeData[127], 127);
    EXPECT_EQ(big.readCount, 128);

    // The lower bound: a negative read count becomes 0 instead of turning into a large unsigned
    // number, and an empty vector writes nothing.
    const VnpJobA2bI2c none = vn::request::a2bI2c(0x50, 9, {}, -5);
    EXPECT_EQ(none.writeCount, 0);
    EXPECT_EQ(none.readCount, 0);
}

// Builds a job as the result readers find it once it is over. Everything else, the engine pointer
// included, stays zero, so a test sets only the data its reader looks at.
VnpJobStruct finishedJob(int32_t type, int32_t result)
{
    VnpJobStruct job{};
    job.type = type;
    job.state = VNP_JOB_FINISHED;
    job.result = result;
    return job;
}

TEST(ClientRequestResult, A2bStatusTakesTheValuesItsEventKindCarries)
{
    struct Case
    {
        int32_t kind;
        int32_t result;
        // In order: the job's result, whether the event was seen, then the first and second value.
        vn::request::A2bStatus expected;
    };
    // Value area: 0x11, 0x22, then the bytes of a u16 0x3344 (host order).
    const Case cases[] = {
        {A2bEventNetworkOn, 1, {1, true, 0, 0}},
        {A2bEventNetworkOff, -1, {-1, true, 0, 0}},
        {A2bEventDiscoveryStatus, 1, {1, true, 0x11, 0x22}},
        {A2bEventPowerFault, 1, {1, true, 0x11, 0x3344}},
        {A2bEventBusDrop, 1, {1, true, 0, 0x2211}},
        {A2bEventReceive, 1, {-1, false, 0, 0}},
        {7, 1, {-1, false, 0, 0}},
    };
    // The event kind selects the layout. Discovery takes the first two bytes, a power fault takes
    // byte 0 and the u16 at offset 2, and a bus drop takes the u16 at offset 0, where 0x11 0x22
    // reads as 0x2211 on a little-endian host. The last two kinds carry no status, so they give -1
    // and false although the job's result is 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        VnpJobStruct job = finishedJob(VNP_JOB_A2B_QUERY, c.result);
        job.data.a2bQuery.eventKind = c.kind;
        // 5 and not 1, to show that a nonzero flag is reported as plain true. A failed result does
        // not clear it: the network-off case expects -1 together with true.
        job.data.a2bQuery.flag = 5;
        const uint8_t area[VNP_JOB_A2B_VALUE_SIZE] = {0x11, 0x22, 0, 0};
        std::memcpy(job.data.a2bQuery.value, area, sizeof area);
        const uint16_t value = 0x3344;
        // Copied as raw bytes because the value area is a byte array. This gives host order and
        // needs no alignment at offset 2.
        std::memcpy(job.data.a2bQuery.value + 2, &value, sizeof value);
        EXPECT_EQ(vn::request::a2bStatus(job), c.expected);
    }
}

TEST(ClientRequestResult, I2cAndDescriptorResultsOnlyWhenTheJobSucceeded)
{
    VnpJobStruct i2c = finishedJob(VNP_JOB_A2B_I2C, 1);
    // The read count sets the length of the returned vector. Byte 1 is never written, so it must
    // appear as the 0 between 9 and 7 and not be skipped.
    i2c.data.a2bI2c.readCount = 3;
    i2c.data.a2bI2c.readData[0] = 9;
    i2c.data.a2bI2c.readData[2] = 7;
    EXPECT_EQ(vn::request::a2bI2cResult(i2c), vn::request::A2bI2cResult(1, {9, 0, 7}));
    // Only the result changes. The count and the bytes are still in the job, so the empty vector
    // proves that they are withheld on failure.
    i2c.result = -1;
    EXPECT_EQ(vn::request::a2bI2cResult(i2c), vn::request::A2bI2cResult(-1, {}));

    VnpJobStruct descriptor = finishedJob(VNP_JOB_A2B_DESCRIPTOR, 1);
    descriptor.data.a2bDescriptor.address = 0x4000;
    EXPECT_EQ(vn::request::a2bDescriptorAddress(descriptor), 0x4000);
    // The address is still 0x4000 in the job, but -1 takes its place, so callers can tell failure
    // from an address by the sign.
    descriptor.result = -1;
    EXPECT_EQ(vn::request::a2bDescriptorAddress(descriptor), -1);
}

TEST(ClientPrivate, TransactionIdsWrapAfter65536Jobs)
{
    vn::VnpPrivate client;
    ASSERT_NE(client.engine, nullptr);
    const VnpJobStruct first = client.makeJob(VNP_JOB_RESET);
    EXPECT_EQ(first.transactionId, 0u);
    uint32_t last = first.transactionId;
    // These jobs are never queued: an id is used up when the job is made. The first job took 0, so
    // the 65535 made here end at 65535 and the next one starts over at 0. An id is therefore
    // unique only among the latest 65536 jobs.
    for (int i = 1; i < 65536; ++i) {
        last = client.makeJob(VNP_JOB_RESET).transactionId;
    }
    EXPECT_EQ(last, 65535u);
    EXPECT_EQ(client.makeJob(VNP_JOB_RESET).transactionId, first.transactionId);
}

TEST(ClientPrivate, MadeJobsAreZeroBeyondTheHeader)
{
    vn::VnpPrivate client;
    const VnpJobStruct job = client.makeJob(VNP_JOB_DSP_PARAM_READ);
    EXPECT_EQ(job.type, VNP_JOB_DSP_PARAM_READ);
    EXPECT_EQ(job.state, VNP_JOB_QUEUED);
    EXPECT_EQ(job.engine, client.engine);
    EXPECT_NE(job.stateCallback, nullptr);
    EXPECT_EQ(job.completion, nullptr);
    EXPECT_EQ(job.result, 0);
    // The raw view is checked because requests fill different records in the same data area. A
    // field that a request does not set can then be relied on to be zero.
    for (uint8_t byte : job.data.raw) {
        ASSERT_EQ(byte, 0);
    }
}

// A log call whose text comes out empty names its format instead.
TEST(ClientPrivate, LogLinesCarryTheTagOrReportAFormatError)
{
    vn::VnpPrivate client;
    // The engine is driven by one thread at a time: end the "VNP" thread first.
    client.stop();
    std::vector<std::string> lines;
    client.logHandler.set([&](std::string &line) { lines.push_back(line); });
    vnp_log(client.engine, "TX", "%d bytes [%s]", 3, "01 02 03 ");
    // The tag is dropped in this case too. The "%s" in the expected line is the format itself,
    // quoted and not expanded.
    vnp_log(client.engine, "MDIM", "%s", "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TX: 3 bytes [01 02 03 ]");
    EXPECT_EQ(lines[1], "Format error! format: %s");
}

// Flashing reports its progress through the job's own fields as it changes
// state; the client condenses them into the two status objects.
TEST(ClientPrivate, JobProgressReachesTheFlashAndFileTransferStatus)
{
    vn::VnpPrivate client;
    // With the client's thread ended, the handlers run on this thread inside the job calls below,
    // so the two vectors need no lock.
    client.stop();
    std::vector<std::pair<int32_t, int32_t>> flash; // state, percent
    std::vector<std::pair<int32_t, int32_t>> transfer;
    client.dispatch.setFlashStatusHandler(
        [&](const vn::vnp::FlashStatus &status) { flash.emplace_back(status.state(), status.percent()); });
    client.dispatch.setFileTransferStatusHandler([&](const vn::vnp::FileTransferStatus &status) {
        transfer.emplace_back(status.state(), status.percent());
    });

    VnpJobStruct job = client.makeJob(VNP_JOB_FLASH_FILE);
    VnpJobPath &path = job.data.path;
    path.flashPhase = 2; // uploading
    path.flashTotal = 100;
    path.flashDone = 50;
    // Upload and programming each count for half of the percentage. 50 of 100 uploaded gives 25
    // and the full upload gives 50. Programming 50 of 200 then adds 12.5, and the sum is cut to
    // 62.
    vnp_set_job_state(&job, VNP_JOB_PROGRESS_START);
    path.flashDone = 100;
    path.transferPhase = 5; // programming
    path.transferTotal = 200;
    path.transferDone = 50;
    vnp_set_job_state(&job, VNP_JOB_PROGRESS);
    vnp_set_job_state(&job, VNP_JOB_PROGRESS); // nothing changed, nothing reported
    // The counts stay at 50 of 200, so the final report says Complete at 62 percent. Handlers must
    // go by the state, not wait for 100.
    path.transferPhase = 12;
    vnp_finish_job(&job, VNP_OK);
    const std::vector<std::pair<int32_t, int32_t>> flashExpected = {
        {vn::vnp::FlashStatus::Uploading, 25}, // half the upload, no programming yet
        {vn::vnp::FlashStatus::Uploading, 50},
        {vn::vnp::FlashStatus::Programming, 62},
        {vn::vnp::FlashStatus::Complete, 62},
    };
    EXPECT_EQ(flash, flashExpected);
    EXPECT_FALSE(client.dispatch.flashing());

    // A flash read has its own record and reports through the file transfer handler. Its
    // percentage is simply position over total: 5 of 10 gives 50, 10 of 10 gives 100.
    VnpJobStruct read = client.makeJob(VNP_JOB_FLASH_READ);
    read.data.flashRead.transferPhase = 1;
    read.data.flashRead.transferTotal = 10;
    read.data.flashRead.transferPosition = 5;
    vnp_set_job_state(&read, VNP_JOB_PROGRESS_START); // no report at the start
    vnp_set_job_state(&read, VNP_JOB_PROGRESS);
    read.data.flashRead.transferPhase = 3;
    read.data.flashRead.transferPosition = 10;
    vnp_finish_job(&read, VNP_OK);
    const std::vector<std::pair<int32_t, int32_t>> transferExpected = {
        {vn::vnp::FileTransferStatus::Transferring, 50},
        {vn::vnp::FileTransferStatus::Done, 100},
    };
    EXPECT_EQ(transfer, transferExpected);
    EXPECT_EQ(flash.size(), 4u) << "a flash read leaves the flash status alone";
}

// Before connect the engine sits in the link-probing mode, which refuses
// every job but connect; the futures still deliver their kind of value.
TEST(ClientRequests, RequestsBeforeConnectFinishWithoutALink)
{
    vn::Vnp client;
    std::future<int> reset = client.reset();
    std::future<unsigned> param = client.dspParamRead(VNP_DSP_PARAM_FEATURES);
    std::future<vn::Vnp::A2bStatus> status = client.getA2bStatus(A2bEventDiscoveryStatus);
    std::future<vn::Vnp::A2bI2cResult> i2c = client.a2bI2c(0x50, 1, {1, 2, 3}, 4);
    std::future<int> descriptor = client.a2bDescriptorAddress();
    // A null block is enough here because the job is refused and nothing is read into it.
    std::future<int> dspRead = client.dspRead(nullptr, 0x1F, 15, 1, true);

    EXPECT_EQ(resultWithin(reset), VNP_ERR_NO_LINK);
    EXPECT_EQ(resultWithin(param), 0u) << "a failed read hands back zero, not stale bytes";
    EXPECT_EQ(resultWithin(status), vn::Vnp::A2bStatus(VNP_ERR_NO_LINK, false, 0, 0));
    EXPECT_EQ(resultWithin(i2c), vn::Vnp::A2bI2cResult(VNP_ERR_NO_LINK, {}));
    // The address future folds failures into -1, unlike reset and dspRead, which hand the error
    // code through.
    EXPECT_EQ(resultWithin(descriptor), -1);
    EXPECT_EQ(resultWithin(dspRead), VNP_ERR_NO_LINK);
}

TEST(ClientRequests, StatusAccessorsReportNothingBeforeTheDeviceDid)
{
    vn::Vnp client;
    vn::Version version;
    VnpDipConfig dip{};
    EXPECT_EQ(client.mode(), 0);
    EXPECT_EQ(client.productId(), 0);
    EXPECT_FALSE(client.appVersion(version));
    EXPECT_FALSE(client.bootloaderVersion(version));
    EXPECT_FALSE(client.moduleVersion(0, version));
    EXPECT_FALSE(client.moduleVersion(2, version));
    // A negative index must be answered with false like a module that has not reported, not used
    // to look anything up.
    EXPECT_FALSE(client.moduleVersion(-1, version));
    EXPECT_TRUE(client.serialNumber().empty());
    EXPECT_FALSE(client.dipConfig(dip));
    EXPECT_EQ(client.systemStatus(), 0);
    EXPECT_EQ(client.ioDevice(), nullptr);
}

} // namespace
