#pragma once

#include <cstddef>

namespace vn::platform {

// A huge page of the processor's (2 MiB on x86-64).
inline constexpr std::size_t HugePageBytes = std::size_t{2} << 20;

// Memory kept for the life of the process that is filled as soon as it is
// made: bytes rounded up to whole huge pages, on a huge page's bounds, and
// present at once. Faulted in page by page as it is first touched, such
// memory costs many times the work done in it; a huge page is present after
// a single fault, and where the system gives none, the small pages are made
// present in one call, which still costs far less than a fault each. Never
// given back; never null.
void *newHugePageRegion(std::size_t bytes);

// Makes the whole pages of [data, data + size) present in one call, for a
// fresh buffer about to be filled. A system without the call leaves them to
// be faulted in as they are touched.
void makePagesPresent(void *data, std::size_t size);

} // namespace vn::platform
