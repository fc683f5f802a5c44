#pragma once

#include <QList>
#include <QSignalSpy>
#include <QVariant>

#include <ostream>
#include <vector>

// The four arguments of one modelUpdated emission.
struct Update
{
    int type;
    int flags;
    int profile;
    int speaker;
    bool operator==(const Update &) const = default;
};

inline std::vector<Update> updates(const QSignalSpy &spy)
{
    std::vector<Update> out;
    for (const QList<QVariant> &args : spy)
        out.push_back({args.at(0).toInt(), args.at(1).toInt(), args.at(2).toInt(), args.at(3).toInt()});
    return out;
}

inline void PrintTo(const Update &u, std::ostream *os)
{
    *os << "{" << u.type << ", 0x" << std::hex << u.flags << std::dec << ", " << u.profile << ", "
        << u.speaker << "}";
}
