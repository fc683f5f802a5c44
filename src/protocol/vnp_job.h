#pragma once

#include <cstddef>
#include <cstdint>

struct VnpEngine;

namespace vn {
class JobCallbackWrapperBase;
}

constexpr size_t VNP_JOB_DATA_SIZE = 568;

// Request and result data of a job; each job type uses its own member, and
// bytes a type does not use carry no meaning.
union VnpJobData {
    uint8_t raw[VNP_JOB_DATA_SIZE];
};

// One device job: filled by the requesting thread, copied whole into the
// client's queue and again into its current-job field, run by the engine.
struct VnpJobStruct
{
    int32_t type;           // 0 is never queued
    int32_t state;          // VNP_JOB_QUEUED .. VNP_JOB_FINISHED
    uint32_t transactionId; // 16-bit id, upper half 0
    // Called by the engine on every state change.
    void (*stateCallback)(VnpJobStruct *job, int32_t state);
    VnpEngine *engine; // the engine of the client that made the job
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
