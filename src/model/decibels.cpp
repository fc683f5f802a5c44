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

void scalarPowerLoop(const PowerTerms &t, const double *c1, const double *c2, double *out, size_t from,
                     size_t count)
{
    for (size_t i = from; i < count; ++i)
        out[i] = t.at(c1[i], c2[i]);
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

// The power responses two at a time (SSE2, which every x86-64 CPU has), as
// the scalar expression computes them: ((n0 + n1·c1) + n2·c2) / ((d0 +
// d1·c1) + d2·c2). No fused multiply-add, which would round differently.
void power2Loop(const PowerTerms &t, const double *c1, const double *c2, double *out, size_t count)
{
    const __m128d n0 = _mm_set1_pd(t.n0), n1 = _mm_set1_pd(t.n1), n2 = _mm_set1_pd(t.n2);
    const __m128d d0 = _mm_set1_pd(t.d0), d1 = _mm_set1_pd(t.d1), d2 = _mm_set1_pd(t.d2);
    size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128d x = _mm_loadu_pd(c1 + i);
        const __m128d y = _mm_loadu_pd(c2 + i);
        const __m128d num = _mm_add_pd(_mm_add_pd(n0, _mm_mul_pd(n1, x)), _mm_mul_pd(n2, y));
        const __m128d den = _mm_add_pd(_mm_add_pd(d0, _mm_mul_pd(d1, x)), _mm_mul_pd(d2, y));
        _mm_storeu_pd(out + i, _mm_div_pd(num, den));
    }
    scalarPowerLoop(t, c1, c2, out, i, count);
}

// Four at a time (AVX2 alone, no FMA), in the same order of operations.
__attribute__((target("avx2"))) void power4Loop(const PowerTerms &t, const double *c1, const double *c2,
                                                double *out, size_t count)
{
    const __m256d n0 = _mm256_set1_pd(t.n0), n1 = _mm256_set1_pd(t.n1), n2 = _mm256_set1_pd(t.n2);
    const __m256d d0 = _mm256_set1_pd(t.d0), d1 = _mm256_set1_pd(t.d1), d2 = _mm256_set1_pd(t.d2);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_loadu_pd(c1 + i);
        const __m256d y = _mm256_loadu_pd(c2 + i);
        const __m256d num = _mm256_add_pd(_mm256_add_pd(n0, _mm256_mul_pd(n1, x)), _mm256_mul_pd(n2, y));
        const __m256d den = _mm256_add_pd(_mm256_add_pd(d0, _mm256_mul_pd(d1, x)), _mm256_mul_pd(d2, y));
        _mm256_storeu_pd(out + i, _mm256_div_pd(num, den));
    }
    scalarPowerLoop(t, c1, c2, out, i, count);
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

void powerRatios(const PowerTerms &terms, const double *c1, const double *c2, double *out, size_t count)
{
    switch (path()) {
#if defined(TONVALE_HAVE_LIBMVEC)
    case Path::Vector4:
        power4Loop(terms, c1, c2, out, count);
        return;
    case Path::Vector2:
        power2Loop(terms, c1, c2, out, count);
        return;
#endif
    default:
        scalarPowerLoop(terms, c1, c2, out, 0, count);
        return;
    }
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
