#pragma once

// The maker's web site: the update server's built-in base address, the
// support links of the update messages, the main window's logo and load
// messages, the About box and the channel map form all point there. The
// domain is also the organisation domain the program registers with Qt.
namespace MakerSite {
// The domain the links show.
inline constexpr const char domain[] = "tonvale.example";
inline constexpr const char address[] = "https://www.tonvale.example";
// Where the update server answers when "cfg.ini" names no other base.
inline constexpr const char updateServerBase[] = "https://www.tonvale.example";
} // namespace MakerSite
