#pragma once

// What the archive tool's runs and its installs share.

#include <string_view>
#include <vector>

#include <unistd.h>

namespace vn::platform {

struct FileDescriptor
{
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The non-empty pieces of text between separators (a PATH's folders, a
// listing's lines, an entry name's parts).
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

} // namespace vn::platform
