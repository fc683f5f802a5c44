// Writes a busy animation: an arc turning once around a faint ring, as an
// endlessly looping GIF. Qt reads GIF but cannot write it, so the build makes
// the program's animations with this tool.
//
//   make_loader <out.gif> <size> <arc colour> <ring colour> <background colour|transparent>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int kFrames = 12;
constexpr int kFrameDelay = 8; // hundredths of a second

QImage drawFrame(int size, int frame, const QColor &arc, const QColor &ring, const QColor &background)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(background.isValid() ? background : QColor(Qt::transparent));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double pen = size / 7.0;
    const QRectF circle(pen / 2 + 0.5, pen / 2 + 0.5, size - pen - 1, size - pen - 1);
    painter.setPen(QPen(ring, pen));
    painter.drawEllipse(circle);
    painter.setPen(QPen(arc, pen, Qt::SolidLine, Qt::RoundCap));
    // Angles in sixteenths of a degree; the arc turns clockwise.
    painter.drawArc(circle, -frame * 360 * 16 / kFrames + 90 * 16, -100 * 16);
    return image;
}

// One palette index per pixel. Index 0 is the transparent colour when the
// background is transparent; pixels less than half covered become transparent.
struct IndexedFrames
{
    std::vector<QRgb> palette;
    std::vector<std::vector<std::uint8_t>> frames;
};

IndexedFrames indexFrames(const std::vector<QImage> &images, bool transparent)
{
    for (int dropBits = 0; dropBits < 8; ++dropBits) {
        const QRgb mask = qRgb(0xff << dropBits & 0xff, 0xff << dropBits & 0xff, 0xff << dropBits & 0xff);
        IndexedFrames result;
        std::map<QRgb, std::uint8_t> indexes;
        if (transparent)
            result.palette.push_back(0);
        bool fits = true;
        for (const QImage &image : images) {
            std::vector<std::uint8_t> pixels;
            for (int y = 0; y < image.height() && fits; ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb pixel = image.pixel(x, y);
                    if (transparent && qAlpha(pixel) < 128) {
                        pixels.push_back(0);
                        continue;
                    }
                    const QRgb colour = (pixel & mask) | 0xff000000u;
                    auto it = indexes.find(colour);
                    if (it == indexes.end()) {
                        if (result.palette.size() == 256) {
                            fits = false;
                            break;
                        }
                        it = indexes.emplace(colour, std::uint8_t(result.palette.size())).first;
                        result.palette.push_back(colour);
                    }
                    pixels.push_back(it->second);
                }
            }
            result.frames.push_back(std::move(pixels));
        }
        if (fits)
            return result;
    }
    return {};
}

class GifWriter
{
public:
    void byte(int value) { out.push_back(std::uint8_t(value)); }
    void word(int value)
    {
        byte(value & 0xff);
        byte(value >> 8 & 0xff);
    }
    void text(const char *s)
    {
        while (*s)
            byte(*s++);
    }

    // LZW with 8-bit symbols, written so that the code width stays at nine
    // bits: a clear code follows every 250 symbols, before the decoder's table
    // could grow to 512 entries.
    void imageData(const std::vector<std::uint8_t> &pixels)
    {
        constexpr int clearCode = 256;
        constexpr int endCode = 257;
        byte(8);
        std::vector<std::uint8_t> packed;
        std::uint32_t bits = 0;
        int bitCount = 0;
        auto put = [&](int code) {
            bits |= std::uint32_t(code) << bitCount;
            bitCount += 9;
            while (bitCount >= 8) {
                packed.push_back(std::uint8_t(bits & 0xff));
                bits >>= 8;
                bitCount -= 8;
            }
        };
        int sinceClear = 0;
        put(clearCode);
        for (std::uint8_t pixel : pixels) {
            if (sinceClear == 250) {
                put(clearCode);
                sinceClear = 0;
            }
            put(pixel);
            ++sinceClear;
        }
        put(endCode);
        if (bitCount > 0)
            packed.push_back(std::uint8_t(bits & 0xff));
        for (std::size_t i = 0; i < packed.size(); i += 255) {
            const std::size_t n = std::min<std::size_t>(255, packed.size() - i);
            byte(int(n));
            out.insert(out.end(), packed.begin() + i, packed.begin() + i + n);
        }
        byte(0);
    }

    std::vector<std::uint8_t> out;
};

QColor parseColour(const char *text)
{
    return QByteArray(text) == "transparent" ? QColor() : QColor(QString::fromLatin1(text));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_loader <out.gif> <size> <arc colour> <ring colour> "
                             "<background colour|transparent>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int size = QByteArray(argv[2]).toInt();
    const QColor arc = parseColour(argv[3]);
    const QColor ring = parseColour(argv[4]);
    const QColor background = parseColour(argv[5]);
    if (size < 4 || size > 512 || !arc.isValid() || !ring.isValid()) {
        std::fprintf(stderr, "make_loader: bad size or colour\n");
        return 2;
    }
    const bool transparent = !background.isValid();

    std::vector<QImage> images;
    for (int frame = 0; frame < kFrames; ++frame)
        images.push_back(drawFrame(size, frame, arc, ring, background));
    const IndexedFrames indexed = indexFrames(images, transparent);
    if (indexed.palette.empty()) {
        std::fprintf(stderr, "make_loader: cannot reduce the frames to 256 colours\n");
        return 1;
    }

    GifWriter gif;
    gif.text("GIF89a");
    gif.word(size);
    gif.word(size);
    gif.byte(0xf7); // global colour table of 256 entries, 8 bits per primary
    gif.byte(0);    // background colour index
    gif.byte(0);    // no aspect ratio
    for (int i = 0; i < 256; ++i) {
        const QRgb colour = i < int(indexed.palette.size()) ? indexed.palette[std::size_t(i)] : 0;
        gif.byte(qRed(colour));
        gif.byte(qGreen(colour));
        gif.byte(qBlue(colour));
    }
    gif.byte(0x21); // application extension: loop for ever
    gif.byte(0xff);
    gif.byte(11);
    gif.text("NETSCAPE2.0");
    gif.byte(3);
    gif.byte(1);
    gif.word(0);
    gif.byte(0);
    for (const auto &pixels : indexed.frames) {
        gif.byte(0x21); // graphic control: delay, and clear to the background before the next frame
        gif.byte(0xf9);
        gif.byte(4);
        gif.byte(transparent ? 0x09 : 0x08);
        gif.word(kFrameDelay);
        gif.byte(0);
        gif.byte(0);
        gif.byte(0x2c); // image descriptor: the whole picture, no local colour table
        gif.word(0);
        gif.word(0);
        gif.word(size);
        gif.word(size);
        gif.byte(0);
        gif.imageData(pixels);
    }
    gif.byte(0x3b);

    FILE *file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(gif.out.data(), 1, gif.out.size(), file) != gif.out.size()) {
        std::fprintf(stderr, "make_loader: cannot write %s\n", argv[1]);
        if (file)
            std::fclose(file);
        return 1;
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
