#pragma once

// The pictures of a speaker label, one per state; both muted states show the
// same mark.
namespace SpeakerLabelPictures {

inline constexpr const char Speaker[] = ":/images/spkr.png";
inline constexpr const char Highlight[] = ":/images/spkr_highlight.png";
inline constexpr const char Anc[] = ":/images/spkr_anc.png";
inline constexpr const char Mute[] = ":/images/spkr_mute.png";
inline constexpr const char MuteHighlight[] = ":/images/spkr_mute.png";

} // namespace SpeakerLabelPictures
