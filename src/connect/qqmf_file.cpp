/*
 * Decides from a firmware image's own data whether it suits a given device. A QQmfFile wraps the
 * image: after load, readHeader cuts a JSON object out of the image's name and fills the fields
 * that the plain getters return. checkFlashFile weighs these, the image version and the device's
 * state and gives one status, while two small helpers answer single questions about a path.
 * parseVersion reads version texts, both for the header and for other callers.
 */
#include "connect/qqmf_file.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace vn {

QQmfFile::QQmfFile(QObject *parent)
    : QObject(parent)
    , m_image(std::make_unique<QmfFile>())
{}

QQmfFile::~QQmfFile() = default;

int QQmfFile::load(const std::string &path)
{
    return m_image->load(path);
}

QmfFile &QQmfFile::image() const
{
    return *m_image;
}

// Call it after load, since the name comes from the loaded image. Values missing from the header
// leave the fields as they are, so the defaults hold only where no earlier read has set them.
bool QQmfFile::readHeader()
{
    const QString name = QString::fromStdString(m_image->name());
    const qsizetype end = name.indexOf(QLatin1Char('}'));
    if (end < 0)
        return false;
    // The cut drops whatever follows the first closing brace, which would make the parse fail.
    // Text that ends in a brace and still parses is an object, so the null test is enough.
    const QJsonDocument document = QJsonDocument::fromJson(name.left(end + 1).toUtf8());
    if (document.isNull())
        return false;

    const QJsonObject header = document.object();
    const QJsonValue nvmVersion = header.value(QLatin1String("DSPNV_VERS"));
    if (nvmVersion.isDouble())
        m_dspnvVersion = nvmVersion.toInt();
    const QJsonValue minPrev = header.value(QLatin1String("MIN_PREV_VERS"));
    if (minPrev.isString()) {
        Version parsed;
        // parseVersion stores nothing on failure, so an unreadable text leaves parsed
        // default-constructed, and that value is taken over.
        vndsp::connect::parseVersion(parsed, minPrev.toString().toStdString());
        m_minPrevVersion = parsed;
    }
    const QJsonValue fixed = header.value(QLatin1String("NVM_FIXED"));
    if (fixed.isBool())
        m_nvmFixed = fixed.toBool();
    return true;
}

int QQmfFile::dspnvVersion() const
{
    return m_dspnvVersion;
}

Version QQmfFile::minPrevVersion() const
{
    return m_minPrevVersion;
}

bool QQmfFile::nvmFixed() const
{
    return m_nvmFixed;
}

} // namespace vn

namespace vndsp::connect {
namespace {

// The image with its header read, or nothing when the file does not load or
// has no header.
std::unique_ptr<vn::QQmfFile> loadWithHeader(const std::string &path)
{
    auto file = std::make_unique<vn::QQmfFile>();
    if (file->load(path) != 0 || !file->readHeader())
        return nullptr;
    return file;
}

// strtol's reading of one number, refusing text without a number at its start
// and numbers outside the 32-bit signed range.
std::optional<long> readNumber(const std::string &text, int base)
{
    const char *start = text.c_str();
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // refuse a good number. Where long has 64 bits the explicit bounds do the refusing; where it
    // has 32, the ERANGE test does.
    errno = 0;
    const long value = std::strtol(start, &end, base);
    if (end == start || errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return value;
}

// Splits like repeated getline: no field for an empty text and no empty last
// field after a trailing separator.
std::vector<std::string> splitFields(const std::string &text, char separator)
{
    std::vector<std::string> fields;
    std::istringstream stream(text);
    std::string field;
    while (std::getline(stream, field, separator))
        fields.push_back(field);
    return fields;
}

} // namespace

// vers is written before the product test, so it is known for refused images too. minPrevVers
// stays untouched when the image has no header or a test before its assignment refuses.
FlashFileCheckStatus checkFlashFile(const std::string &filename, const FlashFileDevice &device,
                                    vn::Version &vers, vn::Version &minPrevVers)
{
    vn::QQmfFile file;
    if (file.load(filename) != 0)
        return FlashFileUnreadable;
    const vn::Version imageVersion = *file.image().version();
    vers = imageVersion;
    // An image with product id 0 passes for any device, while one with an id is refused when the
    // device's id is 0.
    if (imageVersion.productId != 0 && imageVersion.productId != device.productId)
        return FlashFileWrongProduct;
    // The header comes from the one load above, so every test judges the
    // same bytes even if the file changes meanwhile.
    if (file.readHeader()) {
        if (file.nvmFixed())
            return FlashFileNvmFixed;
        // With the limit at 216, layout 215 passes and 216 is refused. A header without the value
        // counts as 0 and passes.
        if (file.dspnvVersion() >= UnsupportedNvmVersion)
            return FlashFileNeedsNewerApp;
        minPrevVers = file.minPrevVersion();
        if (device.firmwareVersion < minPrevVers)
            return FlashFileDeviceTooOld;
    }
    if (device.recovery)
        return FlashFileNewer;
    return imageVersion > device.firmwareVersion ? FlashFileNewer : FlashFileNotNewer;
}

int imageNvmVersion(const std::string &path)
{
    const auto file = loadWithHeader(path);
    return file ? file->dspnvVersion() : -1;
}

bool isImageNvmFixed(const std::string &path)
{
    const auto file = loadWithHeader(path);
    return file && file->nvmFixed();
}

bool parseVersion(vn::Version &version, const std::string &text)
{
    const std::vector<std::string> fields = splitFields(text, ':');
    if (fields.empty() || fields.size() > 3)
        return false;
    // The last field is the dotted version, whatever comes before it. "1.2.3." still has three
    // parts, while "1..3" has an empty middle part that readNumber refuses.
    const std::vector<std::string> parts = splitFields(fields.back(), '.');
    if (parts.size() != 3)
        return false;

    long numbers[3];
    for (size_t n = 0; n < 3; ++n) {
        const std::optional<long> number = readNumber(parts[n], 10);
        if (!number)
            return false;
        numbers[n] = *number;
    }
    // Everything is read before anything is stored, which keeps version unchanged on failure. For
    // "1a2b:3:1.2.300" the product id becomes 0x1A2B, the variant 3 and the patch 44, as 300 keeps
    // its low 8 bits; the product id keeps 16.
    std::optional<long> productId;
    std::optional<long> variant;
    if (fields.size() >= 2 && !(productId = readNumber(fields[0], 16)))
        return false;
    if (fields.size() == 3 && !(variant = readNumber(fields[1], 16)))
        return false;

    if (productId)
        version.productId = static_cast<uint16_t>(*productId);
    if (variant)
        version.variant = static_cast<uint8_t>(*variant);
    version.major = static_cast<uint8_t>(numbers[0]);
    version.minor = static_cast<uint8_t>(numbers[1]);
    version.patch = static_cast<uint8_t>(numbers[2]);
    return true;
}

} // namespace vndsp::connect
