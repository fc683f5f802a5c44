#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// How the test forms read the hexadecimal fields of a custom bus message.
// Each reading either accepts the text (with its value), rejects it (the
// field turns red) or, for a bare "0x" being typed, ignores it.

namespace vndsp::masternode {

enum class HexVerdict { Accepted, Rejected, Ignored };

struct HexNumber
{
    HexVerdict verdict;
    int value = 0;
};

struct HexBytes
{
    HexVerdict verdict;
    QByteArray bytes; // at most the field's capacity
};

// A number in base 16, "0x" prefix allowed, within [minimum, maximum]; a
// number outside is refused, never cut. The text "0x" alone is ignored when
// ignoreBarePrefix is set.
HexNumber readHexNumber(const QString &text, int minimum, int maximum, bool ignoreBarePrefix = false);

// Message data, sent exactly as the text shows it: groups of hex digit pairs
// separated by blanks, each group with an optional "0x" ("0A 0B", "0x0A
// 0x0B", "0A0B"). Anything else (an odd digit count in a group, a character
// that is no hex digit, digits before an "x") is rejected rather than read
// into bytes the text does not show; so is more than capacity bytes. A blank
// text is no data. emptyBarePrefix lets the text "0x" alone stand for no data
// too (MOST); elsewhere a bare "0x" is ignored as being typed.
HexBytes readHexData(const QString &text, int capacity, bool emptyBarePrefix = false);

} // namespace vndsp::masternode
