/*
 * Maps anonymous memory on huge page bounds and asks the kernel to fill in its pages ahead of use.
 * The advice for huge pages has to come before the pages are made present, as that is when their
 * size is chosen. Both madvise results are ignored, because a refusal costs speed and not
 * correctness.
 */
#include "platform/memory_pages.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace vn::platform {

namespace {

void adviseHugePages(uintptr_t from, uintptr_t to)
{
#if defined(MADV_HUGEPAGE)
    const uintptr_t start = (from + HugePageBytes - 1) & ~(HugePageBytes - 1);
    const uintptr_t end = to & ~(HugePageBytes - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)from;
    (void)to;
#endif
}

} // namespace

void *newHugePageRegion(std::size_t bytes)
{
    const std::size_t size = (bytes + HugePageBytes - 1) & ~(HugePageBytes - 1);
    // A huge page more is mapped, so that a huge page's bound lies in it;
    // what lies outside the region is unmapped again.
    void *mapped =
        ::mmap(nullptr, size + HugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The fallback throws std::bad_alloc instead of returning null, and promises no huge page
    // alignment.
    if (mapped == MAP_FAILED)
        return ::operator new(size);
    const auto first = reinterpret_cast<uintptr_t>(mapped);
    // For a 4 MiB region, 6 MiB mapped at address 5 MiB gives start 6 MiB; 1 MiB is cut off at
    // each end.
    const uintptr_t start = (first + HugePageBytes - 1) & ~(HugePageBytes - 1);
    if (start > first)
        ::munmap(mapped, start - first);
    if (const uintptr_t end = first + size + HugePageBytes; end > start + size)
        ::munmap(reinterpret_cast<void *>(start + size), end - start - size);
    adviseHugePages(start, start + size);
    auto *region = reinterpret_cast<void *>(start);
    makePagesPresent(region, size);
    return region;
}

void makePagesPresent(void *data, std::size_t size)
{
#if defined(MADV_POPULATE_WRITE)
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(data);
    // Rounds inward: with 4096-byte pages, 10000 bytes at address 100 cover just 4096 to 8192.
    const uintptr_t start = (at + page - 1) & ~(page - 1);
    const uintptr_t end = (at + size) & ~(page - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace vn::platform
