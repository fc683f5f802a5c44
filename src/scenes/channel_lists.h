#pragma once

#include <algorithm>

// The length of a product's input or output channel list: its entries up to
// the first one without a name, as the device reports them.
template <class List> int namedLength(const List &list)
{
    const auto end =
        std::find_if(list.begin(), list.end(), [](const auto &entry) { return entry.name.empty(); });
    return static_cast<int>(end - list.begin());
}
