#pragma once

// Names the application registers with Qt; the settings store and the data
// folders are keyed by them.
namespace vn::app {
inline constexpr const char applicationName[] = "Tonvale DSP";
inline constexpr const char applicationVersion[] = TONVALE_VERSION;
inline constexpr const char organizationName[] = "Tonvale";
inline constexpr const char organizationDomain[] = "tonvale.example";
} // namespace vn::app
