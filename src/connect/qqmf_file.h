#pragma once

// moc cannot parse the standard library's concepts that the version's
// ordering pulls in, and needs nothing from these headers.
#ifndef Q_MOC_RUN
#include "protocol/qmf_file.h"
#include "protocol/vnp_version.h"
#endif

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

namespace vndsp::connect {

// Whether a firmware image suits the connected device; the first test that
// applies decides, in the order of the values below from the bottom up, with
// Newer and NotNewer last.
enum FlashFileCheckStatus {
    FlashFileNewer = 0,         // newer than the device, or the device is in recovery
    FlashFileNotNewer = 1,      // same version or older
    FlashFileNeedsNewerApp = 2, // settings layout 216 or more: this program cannot use the device afterwards
    FlashFileDeviceTooOld = 3,  // the device must first reach the image's minimum version
    FlashFileWrongProduct = 4,  // made for another product
    FlashFileNvmFixed = 5,      // carries fixed NVM contents
    FlashFileUnreadable = 6,    // does not load as an image
};

// The connected device as the image check sees it.
struct FlashFileDevice
{
    vn::Version firmwareVersion;
    // The engine's product id; 0 without an engine.
    uint16_t productId = 0;
    // Connected for recovery: any loadable image of the product is acceptable.
    bool recovery = false;
};

// The first settings layout version this program cannot work with.
inline constexpr int UnsupportedNvmVersion = 216;

// Checks filename for the device. vers receives the image's version whenever
// the file loads, minPrevVers the image's minimum device version when the
// check gets as far as comparing it. Never throws.
FlashFileCheckStatus checkFlashFile(const std::string &filename, const FlashFileDevice &device,
                                    vn::Version &vers, vn::Version &minPrevVers);

// The image's settings layout version: 0 when its header lacks one, -1 when
// the file does not load or has no header.
int imageNvmVersion(const std::string &path);
// Whether the image replaces the device's fixed NVM contents; false when the
// file does not load or has no header.
bool isImageNvmFixed(const std::string &path);

// Reads a version text: an optional hexadecimal product id and an optional
// hexadecimal variant, each followed by ":", then "major.minor.patch" in
// decimal. Lenient the way strtol is (leading blanks, a sign, trailing
// garbage after a number); each number keeps its low 8 bits. On success the
// fields the text gives are stored and the others keep their values; on
// failure nothing is stored.
bool parseVersion(vn::Version &version, const std::string &text);

} // namespace vndsp::connect

namespace vn {

// A firmware image with the small JSON object at the start of its name text
// that says which device firmware it suits:
//   {"DSPNV_VERS":215,"MIN_PREV_VERS":"1.2.0","NVM_FIXED":false}
// The object ends at the name's first "}", so it holds no nested objects.
class QQmfFile : public QObject
{
    Q_OBJECT
public:
    explicit QQmfFile(QObject *parent = nullptr);
    ~QQmfFile() override;

    // The container's code: 0 when the image loaded.
    int load(const std::string &path);
    QmfFile &image() const;

    // Parses the header into the values below; true when the name starts with
    // a JSON object. A value of the wrong JSON type keeps its default.
    bool readHeader();

    int dspnvVersion() const;
    Version minPrevVersion() const;
    bool nvmFixed() const;

private:
    std::unique_ptr<QmfFile> m_image;
    int m_dspnvVersion = 0;
    Version m_minPrevVersion;
    bool m_nvmFixed = false;
};

} // namespace vn
