#pragma once

// Completion of a job: turns the finished job record into the value of a
// standard future. The protocol client creates one wrapper per request, the
// job record points to it, and the copy of the job that reaches state 5
// invokes and deletes it on the "VNP" thread. A wrapper deleted without having
// been invoked leaves its future with a broken-promise error.

#include "protocol/vnp_job.h"

#include <future>
#include <utility>

namespace vn {

class JobCallbackWrapperBase
{
public:
    virtual void invoke(VnpJobStruct *job) = 0;
    virtual ~JobCallbackWrapperBase() = default;
};

template <typename T> class JobCallbackWrapper : public JobCallbackWrapperBase
{
public:
    // Reads the job's result (and result data) into the promise.
    using Completion = void (*)(const VnpJobStruct *job, std::promise<T> *promise);

    explicit JobCallbackWrapper(Completion completion)
        : m_completion(completion)
    {}

    void invoke(VnpJobStruct *job) override
    {
        if (m_completion) {
            m_completion(job, &m_promise);
        }
    }

    std::future<T> future() { return m_promise.get_future(); }

private:
    // Declared first so that the promise is destroyed before it.
    Completion m_completion;
    std::promise<T> m_promise;
};

} // namespace vn
