#include "model/decibels.h"

#include <atomic>
#include <cmath>
#include <numbers>

#if defined(TONVALE_HAVE_LIBMVEC)
#include <immintrin.h>
#endif

namespace vndsp::model::decibels {

namespace {

// 10·log10(x) = ln(x) · 10/ln(10).
constexpr double DbPerNeper = 10.0 / std::numbers::ln10;

// glibc's scalar natural logarithm is about twice as fast as its log10;
// a vector loop also takes its last values here.
void scalarLoop(double *values, size_t from, size_t count)
{
    for (size_t i = from; i < count; ++i)
        values[i] = std::log(values[i]) * DbPerNeper;
}

#if defined(TONVALE_HAVE_LIBMVEC)

// glibc's vector logarithms (x86-64 vector function ABI names): two doubles
// in an SSE register, four in an AVX register.
extern "C" __m128d _ZGVbN2v_log(__m128d);

void vector2Loop(double *values, size_t count)
{
    const __m128d scale = _mm_set1_pd(DbPerNeper);
    size_t i = 0;
    for (; i + 2 <= count; i += 2)
        _mm_storeu_pd(values + i, _mm_mul_pd(_ZGVbN2v_log(_mm_loadu_pd(values + i)), scale));
    scalarLoop(values, i, count);
}

extern "C" __attribute__((target("avx2"))) __m256d _ZGVdN4v_log(__m256d);

// Built for AVX2 alone; taken only when the CPU has it.
__attribute__((target("avx2"))) void vector4Loop(double *values, size_t count)
{
    const __m256d scale = _mm256_set1_pd(DbPerNeper);
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm256_storeu_pd(values + i, _mm256_mul_pd(_ZGVdN4v_log(_mm256_loadu_pd(values + i)), scale));
    scalarLoop(values, i, count);
}

#endif

Path widestPath()
{
#if defined(TONVALE_HAVE_LIBMVEC)
    if (__builtin_cpu_supports("avx2"))
        return Path::Vector4;
    return Path::Vector2;
#else
    return Path::Scalar;
#endif
}

std::atomic<Path> &current()
{
    static std::atomic<Path> chosen{widestPath()};
    return chosen;
}

} // namespace

bool available(Path candidate)
{
    switch (candidate) {
    case Path::Scalar:
        return true;
    case Path::Vector2:
        return widestPath() != Path::Scalar;
    case Path::Vector4:
        return widestPath() == Path::Vector4;
    }
    return false;
}

Path path()
{
    return current().load(std::memory_order_relaxed);
}

Path setPath(Path wanted)
{
    const Path used = available(wanted) ? wanted : Path::Scalar;
    current().store(used, std::memory_order_relaxed);
    return used;
}

void fromPowerRatios(double *values, size_t count)
{
    switch (path()) {
#if defined(TONVALE_HAVE_LIBMVEC)
    case Path::Vector4:
        vector4Loop(values, count);
        return;
    case Path::Vector2:
        vector2Loop(values, count);
        return;
#endif
    default:
        scalarLoop(values, 0, count);
        return;
    }
}

} // namespace vndsp::model::decibels
