// The image files against the independent Python reader and writer in
// gen_qmf_fixtures.py: the committed fixtures are what the script writes
// today, and the script reads what our writer makes.

#include "protocol/qmf_container.h"
#include "protocol/qmf_file.h"

#include "test_qmf_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qmftest;

// The tests skip themselves when no interpreter is at this absolute path; PATH is not searched.
const char python[] = "/usr/bin/python3";
const std::string script = TONVALE_SOURCE_DIR "/tests/protocol/gen_qmf_fixtures.py";

// Runs a command and returns its standard output and error; status is the
// exit status.
std::string run(const std::string &command, int &status)
{
    std::string output;
    // Errors join the output, so a Python traceback shows up in the message of the assertion that
    // checks status.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // pclose gives the raw wait status, so on Linux an exit code of 1 arrives as 256. The callers
    // just compare it with 0, which means a normal exit with code 0.
    status = pclose(pipe);
    return output;
}

// Single quotes keep the shell from splitting a path at spaces or expanding characters such as $
// in it.
std::string shellQuoted(const std::filesystem::path &path)
{
    return "'" + path.string() + "'";
}

TEST(QmfPeer, CommittedFixturesAreWhatTheScriptWrites)
{
    if (!std::filesystem::exists(python))
        GTEST_SKIP() << "no " << python;
    TempDir dir;
    int status = 0;
    const std::string output =
        run(std::string(python) + " " + shellQuoted(script) + " --out " + shellQuoted(dir.path()), status);
    ASSERT_EQ(status, 0) << output;

    // A directory is listed in no fixed order, so both sides go into sets. Comparing names first
    // reports a fixture that is extra or absent, which the byte comparison below, walking just the
    // committed names, could not do for extra files.
    std::set<std::string> written;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        written.insert(entry.path().filename().string());
    std::set<std::string> committed;
    for (const auto &entry : std::filesystem::directory_iterator(fixtureDir()))
        committed.insert(entry.path().filename().string());
    EXPECT_EQ(written, committed);
    for (const auto &file : committed)
        EXPECT_EQ(readFile(dir / file), readFile(fixtureDir() / file)) << file << " differs from a fresh run";
}

// One test image: what the writer is given and, at the same time, what the script has to print.
// `file` is the name on disk, `name` the text stored inside the image.
struct Image
{
    std::string file;
    std::string name;
    uint32_t flags;
    vn::Version version;
    uint32_t address;
    std::vector<uint8_t> data;
};

// Mixes runs with changing bytes: in each stretch of 97 bytes the first 40 equal the seed and the
// other 57 vary with the index. With seed 5, bytes 0 to 39 are 5 and byte 40 is (40 * 5) >> 3 =
// 25.
std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i % 97 < 40 ? seed : (i * seed) >> 3);
    return data;
}

// Fields of each image as the script prints them, in file order.
std::vector<std::map<std::string, std::string>>
parseWithScript(const std::vector<std::filesystem::path> &files)
{
    std::string command = std::string(python) + " " + shellQuoted(script) + " --parse";
    for (const auto &f : files)
        command += " " + shellQuoted(f);
    int status = 0;
    const std::string output = run(command, status);
    // EXPECT rather than ASSERT, because a fatal assertion can return only from a function without
    // a result.
    EXPECT_EQ(status, 0) << output;

    std::vector<std::map<std::string, std::string>> images;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        // The split is at the first '=', so a value may hold more of them. A "file" key opens a
        // new image; lines before the first one, such as a warning on standard error, are dropped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (line.compare(0, eq, "file") == 0)
            images.emplace_back();
        if (!images.empty())
            images.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return images;
}

// Lower case without prefix or leading zeros, the form the script prints: 0x08004000 becomes
// "8004000" and 0 becomes "0".
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

TEST(QmfPeer, ScriptReadsTheImagesOurWriterMakes)
{
    if (!std::filesystem::exists(python))
        GTEST_SKIP() << "no " << python;
    TempDir dir;
    const std::string json = R"({"DSPNV_VERS":"1a2:0:2.4.0","MIN_PREV_VERS":"1.2.0","NVM_FIXED":false})";
    // Name lengths fall on both sides of a padding step: by FixtureImage::nameField, "ab" takes 4
    // bytes and "abc" takes 8. Other rows take the version fields and the address to their limits,
    // and one compresses no data at all. The version lists product, variant, major, minor and
    // patch.
    const std::vector<Image> images = {
        {"noname.qmf", "", 0, {0x21, 1, 1, 0, 0}, 0x1000, pattern(64, 3)},
        {"name2_zlib.qmf", "ab", QMF_FLAG_ZLIB, {0x1A2, 0, 2, 4, 0}, 0x08004000, pattern(1000, 5)},
        {"name3.qmf", "abc", 0, {0xFFFF, 0xFF, 255, 255, 255}, 0xFFFFFFFF, pattern(130, 7)},
        {"name20_zlib.qmf", "A2B Network Settings", QMF_FLAG_ZLIB, {0x300, 2, 3, 0, 1}, 0, pattern(5000, 11)},
        {"json_empty_zlib.qmf", json, QMF_FLAG_ZLIB, {0x1A2, 0, 2, 4, 0}, 0, {}},
        {"name300.qmf", std::string(300, 'n'), 0x40, {1, 2, 3, 4, 5}, 6, pattern(17, 13)},
    };
    std::vector<std::filesystem::path> files;
    for (const auto &image : images) {
        vn::QmfFile file;
        file.setName(image.name);
        file.setFlags(static_cast<int>(image.flags));
        file.setAddress(image.address);
        *file.version() = image.version;
        file.setData(image.data.data(), static_cast<uint32_t>(image.data.size()));
        files.push_back(dir / image.file);
        ASSERT_EQ(file.save(files.back().string()), 0) << image.file;
    }

    // Our writer can encipher when given a key, which no image file user
    // does; the script must still read what it makes.
    Image enciphered = {"rc4_zlib.qmf",     "key", QMF_FLAG_RC4 | QMF_FLAG_ZLIB,
                        {0x42, 1, 9, 9, 9}, 0x10,  pattern(700, 17)};
    {
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        MemoryStream stream;
        auto context = std::make_unique<QmfContext>();
        qmf_reset(context.get());
        // The memory callbacks find their stream through owner, so it has to be set before
        // qmf_create can call them, and after the reset of the context.
        context->owner = &stream;
        ASSERT_EQ(qmf_create(context.get(), enciphered.flags, key, &memoryCallbacks), 0);
        qmf_set_name(context.get(), enciphered.name.c_str());
        qmf_set_product_id(context.get(), enciphered.version.productId);
        qmf_set_variant(context.get(), enciphered.version.variant);
        qmf_set_major(context.get(), enciphered.version.major);
        qmf_set_minor(context.get(), enciphered.version.minor);
        qmf_set_patch(context.get(), enciphered.version.patch);
        qmf_set_address(context.get(), enciphered.address);
        // qmf_write_data takes no length, so the size has to be set beforehand.
        qmf_set_size(context.get(), static_cast<uint32_t>(enciphered.data.size()));
        ASSERT_GE(qmf_write_data(context.get(), enciphered.data.data()), 0);
        // The stream is copied to disk after the close, so anything the close still writes is
        // included.
        qmf_close(context.get());
        files.push_back(dir / enciphered.file);
        writeFile(files.back(), stream.bytes);
    }
    std::vector<Image> all = images;
    all.push_back(enciphered);

    const auto parsed = parseWithScript(files);
    // Fatal, because the loop pairs parsed[i] with all[i]; files, images and the enciphered one
    // were appended in the same order.
    ASSERT_EQ(parsed.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const Image &image = all[i];
        // A copy, since operator[] does not work on a const map. A key the script left out reads
        // as an empty string and fails against any expected value that is not empty.
        auto fields = parsed[i];
        SCOPED_TRACE(image.file);
        EXPECT_EQ(fields["name"],
                  toHex(reinterpret_cast<const uint8_t *>(image.name.data()), image.name.size()));
        EXPECT_EQ(fields["flags"], hex(image.flags));
        EXPECT_EQ(fields["extras"], "0");
        EXPECT_EQ(fields["productId"], hex(image.version.productId));
        EXPECT_EQ(fields["variant"], std::to_string(image.version.variant));
        EXPECT_EQ(fields["major"], std::to_string(image.version.major));
        EXPECT_EQ(fields["minor"], std::to_string(image.version.minor));
        EXPECT_EQ(fields["patch"], std::to_string(image.version.patch));
        EXPECT_EQ(fields["address"], hex(image.address));
        EXPECT_EQ(fields["size"], std::to_string(image.data.size()));
        EXPECT_EQ(fields["data"], toHex(image.data.data(), image.data.size()));
    }
}

} // namespace
