#pragma once

// The record of one device job: filled by the requesting thread, copied whole
// into the client's queue and again into its current-job field, run by the
// engine on the client's "VNP" thread. The common header is followed by the
// request and result data; each job type uses its own member of the data
// union, and bytes a type does not use carry no meaning.
//
// The record holds pointers (the engine, the completion wrapper, caller
// buffers), so it never leaves the process; the static_asserts below keep its
// size and the offsets the link modes rely on fixed all the same.

#include "protocol/vnp_bus_records.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct VnpEngine;
struct VnpDspSettings;

namespace vn {
class JobCallbackWrapperBase;
}

// Job types. The link modes pick a job out by its number; a type no mode maps
// finishes with VNP_ERR_INVALID_JOB.
enum : int32_t {
    VNP_JOB_CONNECT = 1, // link probing
    VNP_JOB_FLASH_FILE = 3,
    VNP_JOB_CONFIG_UPLOAD = 4,
    VNP_JOB_CONFIG_DOWNLOAD = 5,
    VNP_JOB_RESET = 6,
    VNP_JOB_FACTORY_RESET = 7,
    VNP_JOB_SERIAL_NUMBER = 8,
    VNP_JOB_SYSTEM_STATUS = 10,
    VNP_JOB_FLASH_READ = 11,
    VNP_JOB_FLASH_CRC = 12,
    VNP_JOB_DIR_CHANGE = 15,
    VNP_JOB_DIR_LIST = 16,
    VNP_JOB_DIR_RM = 17,
    VNP_JOB_DIR_FLASH = 18,
    VNP_JOB_LOCAL_ID_READ = 20,
    VNP_JOB_LOCAL_ID_WRITE = 21,
    VNP_JOB_DEBUG_ENABLE = 24,
    VNP_JOB_DEBUG_SEND = 25,
    VNP_JOB_DSP_READ = 26,
    VNP_JOB_DSP_WRITE = 27,
    VNP_JOB_DSP_PARAM_READ = 28,
    VNP_JOB_DSP_PARAM_WRITE = 29,
    VNP_JOB_DSP_TEST = 30,
    VNP_JOB_CAN_OPEN = 37,
    VNP_JOB_CAN_FRAME_SEND = 38,
    VNP_JOB_CAN_BITRATE = 39,
    VNP_JOB_CAN_CLOSE = 40,
    VNP_JOB_CAN_SET_PARAM = 41,
    VNP_JOB_MOST_OPEN = 42,
    VNP_JOB_MOST_MSG_SEND = 43,
    VNP_JOB_MOST_QUERY = 44,
    VNP_JOB_MOST_MODE = 45,
    VNP_JOB_MOST_CLOSE = 46,
    VNP_JOB_UDS_MSG_SEND = 47,
    VNP_JOB_A2B_OPEN = 48,
    VNP_JOB_A2B_MSG_SEND = 49,
    VNP_JOB_A2B_QUERY = 50,
    VNP_JOB_A2B_I2C = 51,
    VNP_JOB_A2B_DESCRIPTOR = 52,
    VNP_JOB_A2B_SET_PARAM = 53,
    VNP_JOB_A2B_CLOSE = 54,
};

// DSP parameter ids are plain numbers (the wire carries them as u16).
using VNP_DSP_PARAM = int32_t;
// The options word mirrored in the settings block: loudness, rear fill and
// the head-unit bass option.
constexpr VNP_DSP_PARAM VNP_DSP_PARAM_FEATURES = 12;

constexpr size_t VNP_JOB_PATH_SIZE = 256;      // texts: at most 255 characters and a zero
constexpr size_t VNP_JOB_DEBUG_TEXT_SIZE = 32; // at most 31 bytes and a zero
constexpr size_t VNP_JOB_I2C_DATA_SIZE = 128;  // A2B I2C write and read data
constexpr size_t VNP_JOB_A2B_VALUE_SIZE = 4;   // A2B status query value area
constexpr int32_t VNP_JOB_CONNECT_VALUE = 3;   // stored by connect, read nowhere
constexpr uint8_t VNP_JOB_DEBUG_ENABLE_ON = 1; // the debug-enable job's byte

// Connect (1).
struct VnpJobConnect
{
    int32_t value; // always VNP_JOB_CONNECT_VALUE
};

// Debug enable (24).
struct VnpJobDebugEnable
{
    uint8_t enable;
};

// Flash file (3) and configuration upload (4): the local path; the engine
// fills the progress fields during a flash job.
struct VnpJobPath
{
    char path[VNP_JOB_PATH_SIZE];
    int32_t flashPhase;
    uint64_t flashTotal;
    uint64_t flashDone;
    int32_t transferPhase;
    uint64_t transferTotal;
    uint64_t transferDone;
};

// Configuration download (5): the file to create, split into the directory
// (ending in a backslash) and the file name.
struct VnpJobDownload
{
    char directory[VNP_JOB_PATH_SIZE];
    char fileName[VNP_JOB_PATH_SIZE];
};

// Flash read (11): what to read and where to put it; the engine fills the
// transfer progress.
struct VnpJobFlashRead
{
    int32_t area;
    int32_t offset;
    int32_t length;
    char directory[VNP_JOB_PATH_SIZE];
    char fileName[VNP_JOB_PATH_SIZE];
    int32_t transferPhase;
    uint64_t transferTotal;
    uint64_t transferPosition;
};

// Directory jobs (15 to 18): the text sent (a folder or file name of the
// device's file system) and, from DirChange and DirFlash, the text the device
// answers. DirList reports each entry of the listing as progress: its index,
// the device's entry kind, its name (in `text`) and its size.
struct VnpJobDirectory
{
    char text[VNP_JOB_PATH_SIZE];
    int32_t entryIndex;
    uint16_t entryKind;
    uint32_t entrySize;
};

// Local id read and write (20, 21): the caller's buffer, valid until the
// future is ready.
struct VnpJobLocalId
{
    void *buffer;
    uint32_t flags; // which identifiers the job handles
};

// Debug send (25): one piece of the caller's data.
struct VnpJobDebugText
{
    uint8_t text[VNP_JOB_DEBUG_TEXT_SIZE];
};

// DSP read (26). The settings block belongs to the caller, who leaves it
// alone until the future is ready.
struct VnpJobDspRead
{
    VnpDspSettings *settings;
    uint32_t partMask;
    uint32_t presetMask;
    uint64_t channelMask;
    uint8_t initialise;
};

// DSP write (27).
struct VnpJobDspWrite
{
    VnpDspSettings *settings;
    uint32_t partMask;
    uint32_t presetMask;
    uint64_t channelMask;
};

// DSP parameter read (28): the engine fills the value.
struct VnpJobDspParamRead
{
    VNP_DSP_PARAM id;
    uint32_t value;
};

// DSP parameter write (29).
struct VnpJobDspParamWrite
{
    VNP_DSP_PARAM id;
    int32_t value;
};

// DSP test (30): the reply's bytes go into the caller's result buffer.
struct VnpJobDspTest
{
    uint8_t command;
    uint64_t channelMask;
    void *buffer;
    int64_t size;
};

// One value (CAN open: the bit rate).
struct VnpJobValue
{
    int32_t value;
};

// CAN and A2B parameters (41, 53).
struct VnpJobParameter
{
    int32_t parameter;
    uint8_t value;
};

// MOST open and close (42, 46): always 0.
struct VnpJobByte
{
    uint8_t value;
};

// A2B status query (50): the event kind; the engine fills the flag and the
// value area (two bytes then a u16, or one u16 for event kind 5).
struct VnpJobA2bQuery
{
    int32_t eventKind; // A2bEventType
    uint8_t flag;
    uint8_t spare;
    uint8_t value[VNP_JOB_A2B_VALUE_SIZE];
};

// A2B descriptor address (52), filled by the engine.
struct VnpJobA2bDescriptor
{
    int32_t address;
};

// A2B I2C (51): the engine fills the read data.
struct VnpJobA2bI2c
{
    uint16_t address;
    uint8_t value;
    uint8_t writeCount; // at most VNP_JOB_I2C_DATA_SIZE
    uint8_t writeData[VNP_JOB_I2C_DATA_SIZE];
    uint8_t readCount; // at most VNP_JOB_I2C_DATA_SIZE
    uint8_t readData[VNP_JOB_I2C_DATA_SIZE];
};

constexpr size_t VNP_JOB_DATA_SIZE = 568;

// Request and result data of a job; each job type uses its own member, and
// bytes a type does not use carry no meaning. `raw` comes first so that a
// value-initialised record is zero throughout.
union VnpJobData {
    uint8_t raw[VNP_JOB_DATA_SIZE];
    VnpJobConnect connect;
    VnpJobDebugEnable debugEnable;
    VnpJobPath path;
    VnpJobDownload download;
    VnpJobFlashRead flashRead;
    VnpJobDirectory directory;
    VnpJobLocalId localId;
    VnpJobDebugText debugText;
    VnpJobDspRead dspRead;
    VnpJobDspWrite dspWrite;
    VnpJobDspParamRead dspParamRead;
    VnpJobDspParamWrite dspParamWrite;
    VnpJobDspTest dspTest;
    VnpJobValue value;
    VnpJobParameter parameter;
    VnpJobByte byte;
    CanFrameStruct canFrame;
    MostMsgStruct mostMessage;
    UdsMsgStruct udsMessage;
    A2bMsgStruct a2bMessage;
    VnpJobA2bQuery a2bQuery;
    VnpJobA2bDescriptor a2bDescriptor;
    VnpJobA2bI2c a2bI2c;
};

// One device job.
struct VnpJobStruct
{
    int32_t type;           // VNP_JOB_*; 0 is never queued
    int32_t state;          // VNP_JOB_QUEUED .. VNP_JOB_FINISHED
    uint32_t transactionId; // 16-bit id, upper half 0
    // Called by the engine on every state change.
    void (*stateCallback)(VnpJobStruct *job, int32_t state);
    VnpEngine *engine; // the engine of the client that made the job
    // Owned by the job until it finishes; the queued copy and the running
    // copy share it, and only the copy that reaches state 5 uses it.
    vn::JobCallbackWrapperBase *completion;
    int32_t result; // 1 done, negative failure code
    alignas(8) VnpJobData data;
};
static_assert(offsetof(VnpJobStruct, state) == 4);
static_assert(offsetof(VnpJobStruct, transactionId) == 8);
static_assert(offsetof(VnpJobStruct, stateCallback) == 16);
static_assert(offsetof(VnpJobStruct, engine) == 24);
static_assert(offsetof(VnpJobStruct, completion) == 32);
static_assert(offsetof(VnpJobStruct, result) == 40);
static_assert(offsetof(VnpJobStruct, data) == 48);
static_assert(sizeof(VnpJobStruct) == 616, "a job record is 616 bytes");
static_assert(std::is_trivially_copyable_v<VnpJobStruct>, "job records are copied whole");

// Offsets within the data members that the link modes read and fill.
static_assert(offsetof(VnpJobPath, flashPhase) == 256);
static_assert(offsetof(VnpJobPath, flashTotal) == 264);
static_assert(offsetof(VnpJobPath, transferPhase) == 280);
static_assert(offsetof(VnpJobPath, transferDone) == 296);
static_assert(offsetof(VnpJobDownload, fileName) == 256);
static_assert(offsetof(VnpJobFlashRead, directory) == 12);
static_assert(offsetof(VnpJobFlashRead, fileName) == 268);
static_assert(offsetof(VnpJobFlashRead, transferPhase) == 524);
static_assert(offsetof(VnpJobFlashRead, transferPosition) == 536);
static_assert(sizeof(VnpJobFlashRead) == 544);
static_assert(offsetof(VnpJobDirectory, entryIndex) == 256);
static_assert(offsetof(VnpJobDirectory, entrySize) == 264);
static_assert(offsetof(VnpJobDspRead, partMask) == 8);
static_assert(offsetof(VnpJobDspRead, presetMask) == 12);
static_assert(offsetof(VnpJobDspRead, channelMask) == 16);
static_assert(offsetof(VnpJobDspRead, initialise) == 24);
static_assert(offsetof(VnpJobDspWrite, channelMask) == 16);
static_assert(offsetof(VnpJobDspParamRead, value) == 4);
static_assert(offsetof(VnpJobDspTest, channelMask) == 8);
static_assert(offsetof(VnpJobDspTest, size) == 24);
static_assert(offsetof(VnpJobParameter, value) == 4);
static_assert(offsetof(VnpJobA2bQuery, flag) == 4);
static_assert(offsetof(VnpJobA2bQuery, value) == 6);
static_assert(offsetof(VnpJobA2bI2c, writeData) == 4);
static_assert(offsetof(VnpJobA2bI2c, readCount) == 132);
static_assert(offsetof(VnpJobA2bI2c, readData) == 133);
static_assert(sizeof(VnpJobData) == VNP_JOB_DATA_SIZE);
