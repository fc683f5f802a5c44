// The resources every part of the program names by path, the fonts behind
// the family names the style sheets use, and the sheets themselves.

#include "style_test_support.h"

#include <QFile>
#include <QFontInfo>
#include <QImageReader>
#include <QPainter>
#include <QResource>

namespace {

// Every path the code and the style sheets name, with the size a picture must
// have (empty for pictures whose size nothing depends on).
struct NamedResource
{
    // The prefix decides which checks a path gets: ":/images/" paths are decoded and drawn,
    // ":/font/" paths are loaded as fonts, and the sheets only have to exist here, since
    // SheetsAreStoredCompressedAndAscii opens them by name.
    const char *path;
    // An empty {} gives a default QSize of -1 by -1, for which isValid() is false, and that turns
    // the size check off. A size of 0 by 0 counts as valid, so it can't stand for "no fixed size".
    QSize size;
};

// Three tests walk this table: the path and picture check, the gallery and the font check. A new
// row is covered by all three as far as its prefix concerns them.
const NamedResource kResources[] = {
    {":/qss/tonvale_style.qss", {}},
    {":/qss/tonvale_dsp_style.qss", {}},
    {":/font/DroidSans.ttf", {}},
    {":/font/DroidSans_Bold.ttf", {}},
    {":/font/NeoSans.otf", {}},
    {":/font/NeoSans_Black.otf", {}},
    {":/font/NeoSans_BlackItalic.otf", {}},
    {":/font/NeoSans_Bold.otf", {}},
    {":/font/NeoSans_BoldItalic.otf", {}},
    {":/font/NeoSans_Italic.otf", {}},
    {":/font/NeoSans_Light.otf", {}},
    {":/font/NeoSans_LightItalic.otf", {}},
    {":/font/NeoSans_Medium.otf", {}},
    {":/font/NeoSans_MediumItalic.otf", {}},
    {":/font/Roboto-Regular.ttf", {}},
    {":/font/CascadiaMono.ttf", {}},
    {":/images/button_small.png", {78, 32}},
    {":/images/button_small_disabled.png", {78, 32}},
    {":/images/button_small_hover_tonvale.png", {78, 32}},
    {":/images/button_small_pressed_tonvale.png", {78, 32}},
    {":/images/button_small_wide.png", {165, 36}},
    {":/images/button_small_wide_disabled.png", {165, 36}},
    {":/images/button_small_wide_hover_tonvale.png", {165, 36}},
    {":/images/button_small_wide_pressed_tonvale.png", {165, 36}},
    {":/images/cancel.png", {20, 20}},
    {":/images/cancel_disabled.png", {20, 20}},
    {":/images/cancel_hover.png", {20, 20}},
    {":/images/cancel_pressed.png", {20, 20}},
    {":/images/button_exit.png", {16, 16}},
    {":/images/button_exit_pressed.png", {16, 16}},
    {":/images/toolbuttonleft_small_wide.png", {141, 36}},
    {":/images/toolbuttonleft_small_wide_disabled.png", {141, 36}},
    {":/images/toolbuttonleft_small_wide_hover_tonvale.png", {141, 36}},
    {":/images/toolbuttonleft_small_wide_pressed_tonvale.png", {141, 36}},
    {":/images/toolbuttonright_small_wide.png", {24, 36}},
    {":/images/toolbuttonright_small_wide_disabled.png", {24, 36}},
    {":/images/toolbuttonright_small_wide_hover_tonvale.png", {24, 36}},
    {":/images/toolbuttonright_small_wide_pressed_tonvale.png", {24, 36}},
    {":/images/checkbox.png", {17, 17}},
    {":/images/checkbox_disabled.png", {17, 17}},
    {":/images/checkbox_off_hover_tonvale.png", {17, 17}},
    {":/images/checkbox_pressed_tonvale.png", {17, 17}},
    {":/images/checkbox_pressed_hover_tonvale.png", {17, 17}},
    {":/images/indicator_off.png", {17, 17}},
    {":/images/indicator_on.png", {17, 17}},
    {":/images/combobox_down_tonvale.png", {15, 32}},
    {":/images/combobox_down_hover_tonvale.png", {15, 32}},
    {":/images/combobox_down_pressed_tonvale.png", {15, 32}},
    {":/images/combobox_down_disabled.png", {15, 32}},
    {":/images/select_up_tonvale.png", {16, 28}},
    {":/images/select_up_hover_tonvale.png", {16, 28}},
    {":/images/select_up_pressed_tonvale.png", {16, 28}},
    {":/images/select_up_disabled.png", {16, 28}},
    {":/images/select_down_tonvale.png", {16, 28}},
    {":/images/select_down_hover_tonvale.png", {16, 28}},
    {":/images/select_down_pressed_tonvale.png", {16, 28}},
    {":/images/select_down_disabled.png", {16, 28}},
    {":/images/slider_handle_tonvale.png", {16, 16}},
    {":/images/slider_handle_hover_tonvale.png", {16, 16}},
    {":/images/slider_handle_pressed_tonvale.png", {16, 16}},
    {":/images/slider_handle_disabled.png", {16, 16}},
    {":/images/background.png", {}},
    {":/images/texturedbg.png", {}},
    {":/images/underlay.png", {}},
    {":/images/icon_arrow_down_12x12.png", {12, 12}},
    {":/images/icon_arrow_down_black_12x12.png", {12, 12}},
    {":/images/icon_cmd_12x12.png", {12, 12}},
    {":/images/icon_cmd_16x16.png", {16, 16}},
    {":/images/icon_cmd_16x16_disabled.png", {16, 16}},
    {":/images/icon_copy_12x12.png", {12, 12}},
    {":/images/icon_copy_16x16.png", {16, 16}},
    {":/images/icon_copy_disabled_12x12.png", {12, 12}},
    {":/images/icon_copy_disabled_16x16.png", {16, 16}},
    {":/images/icon_delete_12x12.png", {12, 12}},
    {":/images/icon_delete_16x16.png", {16, 16}},
    {":/images/icon_delete_disabled_12x12.png", {12, 12}},
    {":/images/icon_delete_disabled_16x16.png", {16, 16}},
    {":/images/icon_extlink_12x12.png", {12, 12}},
    {":/images/icon_factory_reset_32x32.png", {32, 32}},
    {":/images/icon_fullscreen_12x12.png", {12, 12}},
    {":/images/icon_fullscreen_16x16.png", {16, 16}},
    {":/images/icon_fullscreen_16x16_disabled.png", {16, 16}},
    {":/images/icon_info_12x12.png", {12, 12}},
    {":/images/icon_info_16x16.png", {16, 16}},
    {":/images/icon_info_black_12x12.png", {12, 12}},
    {":/images/icon_new_12x12.png", {12, 12}},
    {":/images/icon_new_black_12x12.png", {12, 12}},
    {":/images/icon_open_12x12.png", {12, 12}},
    {":/images/icon_open_black_12x12.png", {12, 12}},
    {":/images/icon_reset_16x16.png", {16, 16}},
    {":/images/icon_reset_disabled_16x16.png", {16, 16}},
    {":/images/icon_save_12x12.png", {12, 12}},
    {":/images/icon_save_black_12x12.png", {12, 12}},
    {":/images/icon_spkr_14x14.png", {14, 14}},
    {":/images/icon_spkr_16x16.png", {16, 16}},
    {":/images/icon_spkr_black_16x16.png", {16, 16}},
    {":/images/icon_spkr_mute_16x16.png", {16, 16}},
    {":/images/icon_update_16x16.png", {16, 16}},
    {":/images/icon_update_16x16_42a5f5.png", {16, 16}},
    {":/images/icon_update_32x32.png", {32, 32}},
    {":/images/icon_update_black_12x12.png", {12, 12}},
    {":/images/icon_usb_12x12.png", {12, 12}},
    {":/images/icon_usb_16x16.png", {16, 16}},
    {":/images/icon_usb_16x16_disabled.png", {16, 16}},
    {":/images/icon_warning_16x16.png", {16, 16}},
    {":/images/icon_warning_64x64.png", {64, 64}},
    {":/images/icon_warning_black_32x32.png", {32, 32}},
    {":/images/icon_warning_black_64x64.png", {64, 64}},
    {":/images/loader.gif", {25, 25}},
    {":/images/loader_16x16_background_efefef.gif", {16, 16}},
    {":/images/loader_brivo.gif", {25, 25}},
    {":/images/loader_16x16_brivo.gif", {16, 16}},
    {":/images/tonvale_icon.png", {}},
    {":/images/tonvale_icon_splash.png", {}},
    {":/images/tonvale_logo.png", {}},
    {":/images/car_cabin_only_shadowed_small.png", {}},
    {":/images/spkr.png", {205, 310}},
    {":/images/spkr_highlight.png", {205, 310}},
    {":/images/spkr_anc.png", {205, 310}},
    {":/images/spkr_mute.png", {16, 16}},
    {":/images/audio_waves_right_bottom_margin.png", {}},
    {":/images/measure_tape_right_bottom_margin.png", {}},
    {":/images/corvenel_logo.png", {}},
};

// Named by rules and forms but left out on purpose: those rules and buttons
// show no picture.
const char *const kAbsentOnPurpose[] = {
    ":/images/bluetooth.png",
    ":/images/ComboBox_Down_tonvale.png",
    ":/images/ComboBox_Down_pressed_tonvale.png",
};

class StyleResources : public StyledTest
{
};

// Goes through the table first, then through the list of absent paths. A failed ASSERT leaves the
// whole test, so the first missing or unreadable file hides the state of the rows after it; a
// failed EXPECT, such as a wrong size, lets the loop go on.
TEST_F(StyleResources, EveryNamedPathResolvesToAUsablePicture)
{
    for (const NamedResource &resource : kResources) {
        const QString path = QString::fromLatin1(resource.path);
        SCOPED_TRACE(resource.path);
        ASSERT_TRUE(QFile::exists(path));
        if (!path.startsWith(QStringLiteral(":/images/")))
            continue;
        // The reader is kept past read() because errorString() and the animation checks ask it
        // about the same file. For a GIF, read() delivers the first frame, so size and variation
        // are judged on that frame.
        QImageReader reader(path);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << qPrintable(reader.errorString());
        if (resource.size.isValid()) {
            EXPECT_EQ(image.size(), resource.size);
        }
        // Not a blank square: some pixels differ from the first one.
        bool varied = false;
        // The flag stands in both conditions, so one differing pixel ends both loops. pixel()
        // returns the colour with its alpha, so a one-coloured icon on a transparent ground counts
        // as varied.
        for (int y = 0; y < image.height() && !varied; ++y)
            for (int x = 0; x < image.width() && !varied; ++x)
                varied = image.pixel(x, y) != image.pixel(0, 0);
        EXPECT_TRUE(varied);
        if (path.endsWith(QStringLiteral(".gif"))) {
            EXPECT_TRUE(reader.supportsAnimation());
            EXPECT_GT(reader.imageCount(), 4);
            EXPECT_EQ(reader.loopCount(), -1) << "loops for ever";
        }
    }
    // The opposite check: a picture added under one of these names would give a look to rules
    // meant to have none. Resource paths are case-sensitive, so ComboBox_Down_tonvale.png is
    // absent although combobox_down_tonvale.png is in the table.
    for (const char *path : kAbsentOnPurpose)
        EXPECT_FALSE(QFile::exists(QString::fromLatin1(path))) << path;
}

// All pictures on one sheet, twice enlarged over the dark page background, for
// a person to look at.
TEST_F(StyleResources, GallerySheet)
{
    const int cell = 120;
    const int columns = 10;
    int count = 0;
    for (const NamedResource &resource : kResources)
        count += QString::fromLatin1(resource.path).startsWith(QStringLiteral(":/images/"));
    // Adding columns - 1 before the integer division rounds the row count up: 21 pictures give (21
    // + 9) / 10 = 3 rows. A row is 120 px of picture and 14 px of caption, so that sheet would be
    // 1200 by 402 px.
    QImage sheet(columns * cell, (count + columns - 1) / columns * (cell + 14), QImage::Format_ARGB32);
    sheet.fill(QColor(0x1f, 0x1f, 0x1f));
    QPainter painter(&sheet);
    painter.setPen(QColor(0xd4, 0xd4, 0xd4));
    QFont font = painter.font();
    font.setPixelSize(9);
    painter.setFont(font);
    // Counts drawn pictures and not table rows, so the skipped sheets and fonts leave no holes in
    // the grid. The prefix test in this loop has to match the one used for count, or the last
    // pictures would fall off the sheet.
    int i = 0;
    for (const NamedResource &resource : kResources) {
        const QString path = QString::fromLatin1(resource.path);
        if (!path.startsWith(QStringLiteral(":/images/")))
            continue;
        const QRect box((i % columns) * cell, (i / columns) * (cell + 14), cell, cell);
        QImage image(path);
        // Pictures of up to 60 px on both sides are doubled without smoothing, which keeps single
        // pixels visible: 16 x 16 becomes 32 x 32, while a 78 x 32 button keeps its size.
        if (image.width() <= cell / 2 && image.height() <= cell / 2)
            image = image.scaled(image.size() * 2);
        // boundedTo() takes the smaller value on each axis, so this step shrinks a picture to fit
        // 112 px but doesn't enlarge it. The 205 x 310 spkr.png gets bounds of 112 x 112 and ends
        // as 74 x 112.
        image = image.scaled(QSize(cell - 8, cell - 8).boundedTo(image.size()), Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
        painter.drawImage(box.center() - QPoint(image.width() / 2, image.height() / 2), image);
        // mid(9) cuts off ":/images/", which is nine characters long. bottom() is the last pixel
        // row inside the square, so the 14 px strip starts there and leaves one row free before
        // the next square.
        painter.drawText(QRect(box.left(), box.bottom(), cell, 14), Qt::AlignCenter, path.mid(9).left(24));
        ++i;
    }
    painter.end();
    EXPECT_TRUE(sheet.save(renderedPath(QStringLiteral("resource_gallery.png"))));
}

// Successive read() calls on one reader step through the frames of an animation. QImage compares
// by pixels, so two neighbouring frames with the same picture would fail here.
TEST_F(StyleResources, AnimationFramesTurn)
{
    QImageReader reader(QStringLiteral(":/images/loader_16x16_background_efefef.gif"));
    const QImage first = reader.read();
    const QImage second = reader.read();
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_NE(first, second);
    // The opaque variant keeps its light background in the corners.
    EXPECT_EQ(first.pixelColor(0, 0), QColor(0xef, 0xef, 0xef));
    QImageReader transparent(QStringLiteral(":/images/loader.gif"));
    EXPECT_EQ(transparent.read().pixelColor(0, 0).alpha(), 0);
}

// Looks at the sheets as stored and as read: QResource describes the embedded entry, compression
// included, while QFile hands back the unpacked text.
TEST_F(StyleResources, SheetsAreStoredCompressedAndAscii)
{
    for (const char *path : {":/qss/tonvale_style.qss", ":/qss/tonvale_dsp_style.qss"}) {
        SCOPED_TRACE(path);
        const QResource resource(QString::fromLatin1(path));
        ASSERT_TRUE(resource.isValid());
        EXPECT_NE(resource.compressionAlgorithm(), QResource::NoCompression);
        QFile file(QString::fromLatin1(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        EXPECT_GT(text.size(), 1000);
        // Tabs, carriage returns and bytes from 0x7f up are refused, whether char is signed or
        // not: as a signed value 0xc3 is negative and fails the lower bound, as an unsigned one it
        // fails the upper.
        for (char c : text)
            ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
    }
    // Between equally specific selectors the later rule wins in a Qt style sheet, so the order of
    // joining decides the look. The positions compared are those of the first mention of each
    // class name.
    const QString joined = applicationStyleSheet();
    EXPECT_LT(joined.indexOf(QStringLiteral("QTextEdit")), joined.indexOf(QStringLiteral("QTableView")))
        << "the general sheet comes first";
}

TEST_F(StyleResources, EveryFamilyNameResolvesToALoadedFont)
{
    for (const QString &path : startupFontPaths())
        EXPECT_GE(QFontDatabase::addApplicationFont(path), 0) << qPrintable(path);
    QStringList loadedFamilies;
    for (const NamedResource &resource : kResources) {
        const QString path = QString::fromLatin1(resource.path);
        if (!path.startsWith(QStringLiteral(":/font/")))
            continue;
        const int id = QFontDatabase::addApplicationFont(path);
        ASSERT_GE(id, 0) << qPrintable(path);
        loadedFamilies += QFontDatabase::applicationFontFamilies(id);
    }
    for (const FontSubstitution &substitution : kFontSubstitutions) {
        SCOPED_TRACE(substitution.requested);
        const QString provided = QString::fromLatin1(substitution.provided);
        // Looks for the family among the program's own fonts. Without this, a font of that name
        // installed on the machine could satisfy the next check by itself.
        EXPECT_TRUE(loadedFamilies.contains(provided));
        // QFontInfo describes the font Qt has matched, where QFont::family() would just repeat the
        // requested name.
        const QFontInfo info(QFont(QString::fromLatin1(substitution.requested)));
        EXPECT_EQ(info.family(), provided);
    }
    // Bold and the Neo Sans weights come from their own faces.
    QFont bold(QStringLiteral("Droid Sans"));
    bold.setBold(true);
    // A style name of "Bold" shows that a bold face was found, as opposed to regular strokes
    // thickened in drawing.
    EXPECT_EQ(QFontInfo(bold).styleName(), QStringLiteral("Bold"));
    QFont black(QStringLiteral("Neo Sans"));
    black.setWeight(QFont::Black);
    // A request for Neo Sans is answered by Roboto, and the weight has to survive that switch: the
    // matched font must still report Black.
    EXPECT_EQ(QFontInfo(black).family(), QStringLiteral("Roboto"));
    EXPECT_EQ(QFontInfo(black).weight(), int(QFont::Black));
}

} // namespace
