/*
 * Fixture files, memory streams and expected values meet as byte vectors, which small inline
 * functions move to and from disk and hex text. fixtureImages parses the manifest into
 * FixtureImage records, and fixture picks one by file name, reading the manifest again on each
 * call. The callbacks reach their MemoryStream through the owner pointer of the context, so a test
 * sets that pointer before the container uses them. Reads and writes share one position. A TempDir
 * deletes its folder when it is destroyed, so paths made from it are good only during its
 * lifetime.
 */
#pragma once

// Helpers shared by the image container tests: the committed fixture images
// and their manifest, an in-memory stream for the container's callbacks, and
// temporary folders.

#include "protocol/qmf_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qmftest {

inline std::string toHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// "-" stands for no bytes, because an empty field would vanish when the manifest line is split at
// blanks. "0a1b" gives 10 and 27; an odd last digit is dropped.
inline std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A file that cannot be opened gives an empty vector, so a comparison with real contents fails
// instead of throwing.
inline std::vector<uint8_t> readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path fixtureDir()
{
    return std::filesystem::path(TONVALE_TEST_DATA_DIR) / "qmf";
}

// One line of the fixture manifest that gen_qmf_fixtures.py writes.
struct FixtureImage
{
    std::string file;
    int loadResult; // what QmfFile::load gives
    uint32_t flags;
    uint16_t productId;
    int variant, major, minor, patch;
    uint32_t address;
    uint32_t extras;
    uint32_t size;
    uint32_t crc; // zlib.crc32 of the plain data
    std::string name;

    // Offsets the corruption tests aim at.
    uint32_t nameField() const
    {
        // The name and its terminator are followed by 1 to 4 bytes of padding, so a length that is
        // already a multiple of 4 still grows: "ab" gives 3 + 1 = 4, "abc" gives 4 + 4 = 8.
        return name.empty() ? 4 : uint32_t(name.size() + 1 + 4 - (name.size() + 1) % 4);
    }
    // For the name "ab" without extras this is 4 + 76 = 80. More than 10 extras count as 10, so
    // the table adds at most 160 bytes.
    uint32_t payloadOffset() const { return nameField() + 76 + 16 * std::min<uint32_t>(extras, 10); }
    std::filesystem::path path() const { return fixtureDir() / file; }
};

inline void PrintTo(const FixtureImage &f, std::ostream *os)
{
    *os << f.file;
}

inline std::vector<FixtureImage> fixtureImages()
{
    std::vector<FixtureImage> images;
    std::ifstream in(fixtureDir() / "expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        FixtureImage f;
        std::string flags, pid, address, crc, name;
        // The hex fields are read as text first, because >> into an integer would take them as
        // decimal. The name comes as hex too, so blanks in it survive the split.
        s >> f.file >> f.loadResult >> flags >> pid >> f.variant >> f.major >> f.minor >> f.patch >>
            address >> f.extras >> f.size >> crc >> name;
        // A line with too few fields, such as a blank one, is skipped.
        if (!s)
            continue;
        f.flags = static_cast<uint32_t>(std::stoul(flags, nullptr, 16));
        f.productId = static_cast<uint16_t>(std::stoul(pid, nullptr, 16));
        f.address = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
        f.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
        const auto nameBytes = fromHex(name);
        f.name.assign(nameBytes.begin(), nameBytes.end());
        images.push_back(f);
    }
    return images;
}

inline FixtureImage fixture(const std::string &file)
{
    for (const auto &f : fixtureImages())
        if (f.file == file)
            return f;
    ADD_FAILURE() << "no fixture " << file;
    // The failure above is not fatal, so the caller goes on with a record of zeros and empty
    // strings.
    return {};
}

// A byte stream in memory behind the container's callbacks; records the
// length of every read and write so the staging can be checked.
struct MemoryStream
{
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    std::vector<uint32_t> reads;
    std::vector<uint32_t> writes;
    int failWritesFrom = -1; // index of the first write that fails, -1 none

    static MemoryStream &of(QmfContext *c) { return *static_cast<MemoryStream *>(c->owner); }
};

inline const QmfCallbacks memoryCallbacks = {
    [](QmfContext *c) { MemoryStream::of(c).pos = 0; },
    [](QmfContext *c, uint32_t offset) {
        MemoryStream::of(c).pos = offset;
        return true;
    },
    [](QmfContext *c, void *buffer, uint32_t length) {
        MemoryStream &m = MemoryStream::of(c);
        m.reads.push_back(length);
        // Reading at or past the end gives 0, and the test keeps the unsigned subtraction from
        // wrapping. With 8 bytes, position 6 and length 4, n is 2.
        const size_t n = m.pos < m.bytes.size() ? std::min<size_t>(length, m.bytes.size() - m.pos) : 0;
        if (n > 0)
            std::memcpy(buffer, m.bytes.data() + m.pos, n);
        m.pos += n;
        return static_cast<int>(n);
    },
    [](QmfContext *c, const void *buffer, uint32_t length) {
        MemoryStream &m = MemoryStream::of(c);
        // A refused write is not recorded, so the count stays put and later writes fail too. With
        // failWritesFrom = 2, two writes succeed and the third is the first to fail.
        if (m.failWritesFrom >= 0 && m.writes.size() >= size_t(m.failWritesFrom))
            return -42;
        m.writes.push_back(length);
        // Grows the stream only when the write passes its end; a gap left by a seek fills with
        // zeros, and a write in the middle keeps the length.
        if (m.pos + length > m.bytes.size())
            m.bytes.resize(m.pos + length);
        if (length > 0)
            std::memcpy(m.bytes.data() + m.pos, buffer, length);
        m.pos += length;
        return static_cast<int>(length);
    },
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir
{
public:
    TempDir()
    {
        // The counter separates folders within one process, the process id those of test programs
        // running side by side.
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("tonvale_qmf_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    // Two copies would own one folder, and the first destroyed would delete it under the other.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::filesystem::path operator/(const std::string &name) const { return m_path / name; }
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace qmftest
