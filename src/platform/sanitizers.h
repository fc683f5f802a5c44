#pragma once

namespace vn::platform {

// Whether this build runs under a sanitizer. Both bring their own allocator:
// the C library's allocator settings do not apply under them, and memory
// kept apart from the heap hides its uses from the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitizer = true;
#else
inline constexpr bool AddressSanitizer = false;
#endif
#else
inline constexpr bool AddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool ThreadSanitizer = true;
#else
inline constexpr bool ThreadSanitizer = false;
#endif
#else
inline constexpr bool ThreadSanitizer = false;
#endif

} // namespace vn::platform
