#pragma once

#include <QByteArray>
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

// A number in base 16, "0x" prefix allowed, within [minimum, maximum]. The
// text "0x" alone is ignored when ignoreBarePrefix is set (MOST fields).
HexNumber readHexNumber(const QString &text, int minimum, int maximum, bool ignoreBarePrefix = false);

// MOST data: everything up to the first "0x" goes, then every character that
// is not a hex digit; an odd digit count gets a trailing 0. A text of no hex
// digits is rejected unless the prefix removal emptied it (no data), and so
// is a text of more than capacity bytes.
HexBytes readMostData(const QString &text, int capacity);

// A2B and CAN data: the hex digits of the text, in pairs; an odd count or
// more than capacity bytes is rejected.
HexBytes readPairedData(const QString &text, int capacity);

} // namespace vndsp::masternode
