// The installer's road through the whole program: the real tonvale-dsp on a
// virtual screen, the simulated device loaded as its FTDI driver, mouse and
// keys sent from outside, the device read and plugged through its control
// channel between the steps. Positions are the window's own (fonts are built
// into the program, so its layout does not move between machines); pictures
// are checked for content and change, never pixel by pixel.

#include "program_road.h"
#include "protocol/qmf_file.h"
#include "qt_printers.h"
#include "sim_control_client.h"
#include "simdevice_control.h"
#include "simdevice_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

// Last: Xlib's macros would clash with the names of the headers above.
#include "x_desktop.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

using namespace vn::test;

namespace {

constexpr int Bound = 30000;
const char kTitle[] = "Tonvale DSP - v26.11.0";
const char kPromptTitle[] = "Tonvale DSP";
const char kFileDialogTitle[] = "Configuration File";
const char kFirmwareDialogTitle[] = "Firmware Update File";
const char kFirmwarePromptTitle[] = "Firmware Update";
const QString kShots = QStringLiteral(TONVALE_ARTEFACT_DIR "/road");

// Where the user finds things on the main window (window coordinates).
const QPoint kConfigurationTab(87, 96);
const QPoint kChannelEqTab(221, 96);
const QPoint kDeviceTab(1200, 96);
const QPoint kTimeAlignTab(327, 96);
const QPoint kLimiterTab(431, 96);
const QPoint kFirstLimiterHandle(1109, 203);
// The third mapped speaker in the selector, the title naming the current
// speaker, and a press point on the channel EQ grid.
const QPoint kThirdSpeaker(307, 204);
constexpr int kThirdSpeakerChannel = 2;
const QRect kSpeakerTitle(428, 150, 390, 36);
const QPoint kGridPress(659, 480);
// The filter type box, its high-pass entry, and the upper corner's handle at
// its first frequency and level (-3 dB at the gain of 0 dB), on the channel EQ
// page.
const QPoint kFilterTypeBox(683, 191);
const QPoint kHighPassItem(620, 244);
const QPoint kHighPassHandle(1018, 507);
// The filter type box's text and the crossover panel's speaker name.
const QRect kFilterTypeText(593, 184, 150, 15);
const QRect kCrossoverSpeakerName(436, 136, 330, 30);
// The channel EQ page's gain and level boxes (their text, not their arrows),
// and the area of the EQ plot with room for a point on its edges.
const QPoint kGainBox(100, 760);
const QPoint kLevelBox(400, 760);
const QRect kEqPlotArea(110, 385, 1180, 360);
// A point drawn on the curve hides the curve within its disc and shadow.
constexpr int kPointShadowRadius = 30;
// The levels of the channel EQ plot as drawn: 0 dB on this row, +9 to -27 dB
// over its 320 rows.
constexpr int kEqZeroDbY = 480;
constexpr double kEqRowsPerDb = 320.0 / 36;
// Clicks on the plot at the device's floor gain, at about -26 and +3 dB.
const QPoint kFloorClicks[] = {QPoint(400, 711), QPoint(900, 453)};
// The first speaker's distance and the button that calculates the delays,
// on the time alignment page.
const QPoint kFirstDistance(709, 181);
const QPoint kCalculateDelays(778, 309);
// The connection's status button: its text and icon say connected or not.
const QRect kStatusButton(1160, 86, 115, 22);
// The tabs beside the configuration tab: empty until a device with speakers
// is connected.
const QRect kTabStrip(171, 82, 320, 30);
// The product picture on the device page, its update button, and where the
// flash shows its progress bar.
const QRect kProductPicture(79, 185, 257, 132);
const QPoint kUpdateFirmwareButton(480, 324);
const QRect kProgressBar(440, 263, 790, 24);

// The tune file keeps an EQ point's frequency and level rounded: the curve
// computed again after loading may differ by a step of the raw gain.
constexpr int kFileRounding = 1;
// Delays come back to the nearest 10 us.
constexpr int kFileDelayRounding = 10;

// Speaker types (the model's numbering) mapped on the first outputs.
const int kSpeakers[] = {1, 3, 4, 6};

// The curve's own pen; antialiased edges and the point's shadow change the
// colour, its core keeps it.
bool curveColour(QRgb c)
{
    return qRed(c) >= 240 && std::abs(qGreen(c) - 103) <= 12 && std::abs(qBlue(c) - 47) <= 12;
}

// The selected EQ point's centre: the middle of its selection ring.
std::optional<QPoint> selectedPoint(const QImage &shot)
{
    const QRgb ring = qRgb(229, 71, 14);
    qint64 sumX = 0;
    qint64 sumY = 0;
    qint64 count = 0;
    for (int y = kEqPlotArea.top(); y <= kEqPlotArea.bottom(); ++y) {
        for (int x = kEqPlotArea.left(); x <= kEqPlotArea.right(); ++x) {
            if ((shot.pixel(x, y) & 0xFFFFFF) == (ring & 0xFFFFFF)) {
                sumX += x;
                sumY += y;
                ++count;
            }
        }
    }
    if (count < 20)
        return std::nullopt;
    return QPoint(int(sumX / count), int(sumY / count));
}

// The rows of column x where the curve is drawn.
std::vector<int> curveRows(const QImage &shot, int x)
{
    std::vector<int> rows;
    for (int y = kEqPlotArea.top(); y <= kEqPlotArea.bottom(); ++y) {
        if (curveColour(shot.pixel(x, y)))
            rows.push_back(y);
    }
    return rows;
}

// The level drawn on row y of the channel EQ plot, before the gain.
double eqLevelAt(int y)
{
    return (kEqZeroDbY - y) / kEqRowsPerDb;
}

// The level a raw device gain plays.
double deviceGainDb(uint16_t raw)
{
    return (int(raw) - int(VNP_DSP_GAIN_0DB)) / 512.0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class RoadTest : public ProgramRoad
{
protected:
    RoadTest()
        : ProgramRoad(kShots)
    {}

    QImage tabStrip() const { return windowShot().copy(kTabStrip); }
    QImage statusButton() const { return windowShot().copy(kStatusButton); }

    // A look that two takes, the pause apart, agree on; null if none does
    // within the bound.
    static QImage stillLook(const std::function<QImage()> &look, int pauseMs)
    {
        QImage last = look();
        const bool still = waitUntil(
            [&] {
                QThread::msleep(pauseMs);
                QImage now = look();
                const bool same = now == last;
                last = std::move(now);
                return same;
            },
            Bound);
        return still ? last : QImage();
    }

    // The status button once it stands still (a busy link turns a spinner
    // in it).
    QImage stillStatusButton() const
    {
        return stillLook([this] { return statusButton(); }, 300);
    }

    // Writes the step's screenshot (taken from outside by ImageMagick) and
    // checks that it is not blank.
    void shoot(const char *name)
    {
        const QString path = kShots + "/" + name + ".png";
        ASSERT_TRUE(user->shoot(path)) << path.toStdString();
        const QImage shot(path);
        ASSERT_FALSE(shot.isNull()) << path.toStdString();
        EXPECT_GT(colourCount(shot), 16) << "blank screenshot " << path.toStdString();
    }

    // The high pass from the filter type box of the current speaker.
    bool chooseHighPass() { return user->click(kFilterTypeBox) && settle() && user->click(kHighPassItem); }

    // Page changes fade in over an overlay that takes the mouse: the window
    // is ready for input once the program says the latest crossfade ended,
    // and then two looks at it agree (painting after the fade).
    bool settle()
    {
        return waitUntil([this] { return pageFadeOver(); }, Bound) && settle(*window);
    }
    bool settle(Window shown)
    {
        return !stillLook(
                    [&] { return screenshot(screen.display()).copy(windowRect(screen.display(), shown)); },
                    100)
                    .isNull();
    }

    bool focusMain() const { return window && user->focus(*window); }

    // Clicks a tab and waits until its page, of the class named, has faded
    // in: the program's crossfade on it ended.
    bool showPage(QPoint tab, const char *page)
    {
        return user->click(tab) && waitUntil([&] { return pageFadeOver(page); }, Bound) && settle();
    }

    // Forgets the frames the device got so far.
    bool skipFrames()
    {
        writes.clear();
        return control.frames(0, &seen).has_value();
    }

    // Waits until the device got count frames of the command since the last
    // skipFrames().
    bool waitForWrites(uint16_t command, size_t count, int boundMs)
    {
        return waitUntil(
            [&] {
                return takeNewFrames([&](const auto &frame) { ++writes[frame.command]; }) &&
                       writes[command] >= count;
            },
            boundMs);
    }

    // Each drag step is one mouse move; its median time until the device got
    // the command's frame for it.
    void drag(QPoint from, const std::vector<QPoint> &steps, uint16_t command, const char *figure)
    {
        ASSERT_TRUE(skipFrames());
        ASSERT_TRUE(user->press(from));
        std::vector<double> latencies;
        for (size_t step = 0; step < steps.size(); ++step) {
            QElapsedTimer clock;
            clock.start();
            ASSERT_TRUE(user->moveTo(steps[step]));
            ASSERT_TRUE(waitForWrites(command, step + 1, Bound))
                << "drag step " << step + 1 << " not written";
            latencies.push_back(double(clock.elapsed()));
        }
        ASSERT_TRUE(user->release());
        figures[figure] = median(latencies);
    }

    // A spin box's value as the user copies it out of the box.
    std::optional<double> boxValue(QPoint box)
    {
        if (!focusMain() || !user->click(box) || !user->key("ctrl+a") || !user->key("ctrl+c") || !settle())
            return std::nullopt;
        const std::optional<QString> text = clipboardText(screen.display());
        if (!text)
            return std::nullopt;
        bool ok = false;
        // The number, then the unit.
        const double value = QLocale::c().toDouble(text->section(' ', 0, 0), &ok);
        if (!ok)
            return std::nullopt;
        return value;
    }

    // What the user sees of the selected EQ point: the point drawn where the
    // curve is drawn at its frequency (under the point's disc, or both on
    // the plot's floor), and its level and gain boxes saying what the device
    // plays: the device's magnitude is the level box's less the gain the
    // device plays, and no edit stored one beyond -33..+39 dB.
    void expectWhatIsSeenIsPlayed(int channel)
    {
        const QImage shot = windowShot();
        const std::optional<QPoint> point = selectedPoint(shot);
        ASSERT_TRUE(point.has_value()) << "no selected EQ point drawn";
        std::vector<int> away;
        for (int x = point->x() - 2; x <= point->x() + 2; ++x) {
            for (int y : curveRows(shot, x)) {
                if (std::abs(y - point->y()) > kPointShadowRadius)
                    away.push_back(y);
            }
        }
        EXPECT_TRUE(away.empty()) << "at the point's frequency the curve is drawn at y " << away.front()
                                  << ", the point at y " << point->y();
        EXPECT_FALSE(curveRows(shot, point->x() - 2 * kPointShadowRadius).empty() &&
                     curveRows(shot, point->x() + 2 * kPointShadowRadius).empty())
            << "no curve drawn beside the point";

        const auto block = control.block();
        ASSERT_TRUE(block.has_value());
        const VnpDspChannel &held = block->channels[channel][0];
        ASSERT_GT(held.pointCount, 0);
        const double playedGain = deviceGainDb(held.gain);
        const double magnitude = held.points[held.pointCount - 1].magnitude;
        const std::optional<double> gain = boxValue(kGainBox);
        const std::optional<double> level = boxValue(kLevelBox);
        ASSERT_TRUE(gain.has_value()) << "the gain box's text could not be copied";
        ASSERT_TRUE(level.has_value()) << "the level box's text could not be copied";
        EXPECT_NEAR(*gain, playedGain, 0.05) << "the gain box does not show the gain the device plays";
        EXPECT_NEAR(magnitude, *level - playedGain, 0.05)
            << "level box " << *level << " dB, device gain " << playedGain << " dB";
        EXPECT_GE(magnitude, -33.0);
        EXPECT_LE(magnitude, 39.0);
    }

    using Same = std::function<bool(const VnpDspChannel &, const VnpDspChannel &)>;

    // The channel blocks (channel, preset) that differ between a and b.
    static std::vector<std::pair<int, int>> changedChannels(const VnpDspSettings &a, const VnpDspSettings &b,
                                                            const Same &same)
    {
        std::vector<std::pair<int, int>> out;
        for (int channel = 0; channel < VNP_DSP_MAX_CHANNELS; ++channel) {
            for (int preset = 0; preset < VNP_DSP_MAX_PRESETS; ++preset) {
                if (!same(a.channels[channel][preset], b.channels[channel][preset]))
                    out.emplace_back(channel, preset);
            }
        }
        return out;
    }

    // Response curves that differ by more than the tolerance in any bin
    // (raw gain steps).
    static std::vector<std::pair<int, int>> changedCurves(const VnpDspSettings &a, const VnpDspSettings &b,
                                                          int tolerance = 0)
    {
        return changedChannels(a, b, [tolerance](const VnpDspChannel &x, const VnpDspChannel &y) {
            for (int bin = 0; bin < VNP_DSP_BIN_COUNT; ++bin) {
                if (std::abs(x.bins[bin] - y.bins[bin]) > tolerance)
                    return false;
            }
            return true;
        });
    }

    static bool sameCrossover(const VnpDspChannel &x, const VnpDspChannel &y)
    {
        return x.filterType == y.filterType && x.filterDesign == y.filterDesign && x.loP == y.loP &&
               x.hiP == y.hiP && x.loPSlope == y.loPSlope && x.hiPSlope == y.hiPSlope;
    }

    int32_t deviceLimit(int channel, int preset = 0)
    {
        const auto block = control.block();
        return block ? block->channels[channel][preset].limit : INT32_MIN;
    }

    // A file dialog of the program, answered by typing a path.
    void answerFileDialog(const QString &path, const char *title = kFileDialogTitle)
    {
        std::optional<Window> dialog;
        ASSERT_TRUE(waitUntil(
            [&] { return (dialog = findViewableWindow(screen.display(), title)).has_value(); }, Bound))
            << "no file dialog " << title;
        ASSERT_TRUE(settle(*dialog));
        ASSERT_TRUE(user->focus(*dialog));
        // The name field may hold a proposal: the typed path replaces it.
        ASSERT_TRUE(user->key("ctrl+a"));
        ASSERT_TRUE(user->type(path));
        ASSERT_TRUE(user->key("Return"));
        ASSERT_TRUE(waitUntil([&] { return !findViewableWindow(screen.display(), title); }, Bound))
            << "the file dialog stays open";
    }

    // A message box of the program, answered with a key. The box may show
    // before it takes keys: the key is given again until the box goes.
    void answerPrompt(const QString &key, const char *title = kPromptTitle)
    {
        std::optional<Window> box;
        ASSERT_TRUE(
            waitUntil([&] { return (box = findViewableWindow(screen.display(), title)).has_value(); }, Bound))
            << "no prompt " << title;
        // A message box can be unmapped and mapped again while Qt settles it:
        // the answer counts once the box has stayed away.
        const auto shown = [&] { return (box = findViewableWindow(screen.display(), title)).has_value(); };
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!shown() && !waitUntil(shown, 500))
                    return true;
                user->focus(*box);
                user->key(key);
                return waitUntil([&] { return !shown(); }, 1000) && !waitUntil(shown, 500);
            },
            Bound))
            << "the prompt did not take " << key.toStdString();
    }

    std::map<uint16_t, size_t> writes;
    std::map<std::string, double> figures;
};

TEST_F(RoadTest, AnInstallerTunesTheSimulatedDevice)
{
    QElapsedTimer clock;
    QImage unconnectedTabs;
    {
        SCOPED_TRACE("step 1: start");
        clock.start();
        program.start(QStringLiteral(TONVALE_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(10000));
        // The driver library opens its channel when the program loads it;
        // the device waits unplugged until it is set up.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(controlPath); }, Bound)) << "no control channel";
        ASSERT_TRUE(control.connectTo(controlPath));
        for (const QByteArray &line :
             {QByteArray("identity 5000 1.2.0 3.14.2 TV005000"), QByteArray("channels 18"),
              QByteArray(R"(configfile [vehicle]\ntype=audi\n)")})
            ASSERT_TRUE(control.command(line)) << line.toStdString();
        for (int channel = 0; channel < int(std::size(kSpeakers)); ++channel)
            ASSERT_TRUE(control.command("speaker " + QByteArray::number(channel) + " " +
                                        QByteArray::number(kSpeakers[channel])));
        ASSERT_TRUE(waitUntil(
            [&] { return (window = findViewableWindow(screen.display(), kTitle)).has_value(); }, Bound))
            << "the window did not appear";
        ASSERT_TRUE(waitUntil([&] { return colourCount(windowShot()) > 8; }, Bound))
            << "the window stays blank";
        // Taken once the start-up has painted it whole: the first frames of
        // a busy start may still be changing there.
        unconnectedTabs = stillLook([this] { return tabStrip(); }, 300);
        ASSERT_FALSE(unconnectedTabs.isNull());

        QElapsedTimer identification;
        identification.start();
        ASSERT_TRUE(control.command("plug 1"));
        ASSERT_TRUE(waitUntil([&] { return tabStrip() != unconnectedTabs; }, Bound))
            << "the device's tabs did not appear";
        figures["start to connected (ms)"] = double(clock.elapsed());
        figures["identification read (ms)"] = double(identification.elapsed());
        const auto block = control.block();
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->channelCount, 18);

        ASSERT_TRUE(user->click(kDeviceTab));
        ASSERT_TRUE(waitUntil([&] { return pageFadeOver("DeviceScreen"); }, Bound))
            << "the device page did not fade in";
        ASSERT_TRUE(waitUntil([&] { return colourCount(windowShot().copy(kProductPicture)) > 64; }, Bound))
            << "the device page shows no product picture";
        shoot("step1_device_page");
    }
    {
        SCOPED_TRACE("step 2: configuration page");
        ASSERT_TRUE(showPage(kConfigurationTab, "ConfigurationScreen"));
        const QImage title = windowShot().copy(kSpeakerTitle);
        ASSERT_TRUE(user->click(kThirdSpeaker));
        ASSERT_TRUE(waitUntil([&] { return windowShot().copy(kSpeakerTitle) != title; }, Bound))
            << "choosing the speaker did not make it current";
        shoot("step2_configuration");
    }
    std::optional<VnpDspSettings> edited;
    QPoint eqPoint;
    {
        std::optional<VnpDspSettings> original;
        {
            SCOPED_TRACE("step 3: channel EQ at the device's floor gain");
            ASSERT_TRUE(showPage(kChannelEqTab, "ChannelEqScreen"));
            original = control.block();
            ASSERT_TRUE(original.has_value());
            // The device reports the channel at its floor gain, where no
            // level on the plot can be played: the clicks take no point.
            EXPECT_EQ(original->channels[kThirdSpeakerChannel][0].gain, 0);
            for (const QPoint &click : kFloorClicks)
                ASSERT_TRUE(user->click(click));
            ASSERT_TRUE(settle());
            shoot("step3_channel_eq_floor");
        }
        SCOPED_TRACE("step 3: channel EQ at 0 dB");
        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->click(kGainBox));
        ASSERT_TRUE(user->key("ctrl+a"));
        ASSERT_TRUE(user->type("0"));
        ASSERT_TRUE(user->key("Return"));
        std::optional<VnpDspChannel> raised;
        ASSERT_TRUE(waitUntil(
            [&] {
                if (const auto block = control.block())
                    raised = block->channels[kThirdSpeakerChannel][0];
                return raised && raised->gain == VNP_DSP_GAIN_0DB;
            },
            Bound))
            << "the typed gain did not reach the device";
        // Whatever the floor clicks stored reached the device before the
        // gain: no magnitude above max(0, the level clicked at).
        const VnpDspChannel &before = original->channels[kThirdSpeakerChannel][0];
        for (int k = 0; k < int(std::size(kFloorClicks)) && before.pointCount + k < raised->pointCount; ++k) {
            const double clicked = eqLevelAt(kFloorClicks[k].y());
            EXPECT_LE(raised->points[before.pointCount + k].magnitude, std::max(0.0, clicked))
                << "a click at drawn " << clicked << " dB at the floor gain stored a magnitude of "
                << raised->points[before.pointCount + k].magnitude << " dB";
        }
        ASSERT_TRUE(settle());
        const QImage page = windowShot();
        // A press on the grid adds a point; dragging it moves it up and right.
        const QPoint released = kGridPress + QPoint(100, -60);
        drag(kGridPress, {kGridPress + QPoint(40, -30), released}, 0x702,
             "EQ point drag step to device write, median (ms)");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(settle());
        edited = control.block();
        ASSERT_TRUE(edited.has_value());
        // Only the current speaker's channel in the playing preset changed.
        const std::vector<std::pair<int, int>> expected = {{kThirdSpeakerChannel, 0}};
        EXPECT_EQ(changedCurves(*original, *edited), expected);
        const VnpDspChannel &held = edited->channels[kThirdSpeakerChannel][0];
        ASSERT_EQ(held.pointCount, before.pointCount + 1);
        EXPECT_NE(windowShot(), page) << "the EQ page did not change after the drag";
        // The point lies where the pointer let it go, and the device plays
        // the level there.
        const std::optional<QPoint> dragged = selectedPoint(windowShot());
        ASSERT_TRUE(dragged.has_value()) << "no selected EQ point drawn";
        EXPECT_LE((*dragged - released).manhattanLength(), 2)
            << "the point is drawn at (" << dragged->x() << ", " << dragged->y()
            << "), the pointer let it go at (" << released.x() << ", " << released.y() << ")";
        EXPECT_NEAR(held.points[held.pointCount - 1].magnitude,
                    eqLevelAt(released.y()) - deviceGainDb(held.gain), 0.15);
        expectWhatIsSeenIsPlayed(kThirdSpeakerChannel);
        eqPoint = *dragged;
        shoot("step3_channel_eq_0db");
    }
    {
        SCOPED_TRACE("step 4: crossover");
        const auto original = control.block();
        ASSERT_TRUE(original.has_value());
        const VnpDspChannel &before = original->channels[kThirdSpeakerChannel][0];
        const QImage page = windowShot();
        ASSERT_TRUE(chooseHighPass());
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto block = control.block();
                return block && block->channels[kThirdSpeakerChannel][0].filterType != before.filterType;
            },
            Bound))
            << "the filter type did not reach the device";
        ASSERT_TRUE(settle());
        const auto typed = control.block();
        ASSERT_TRUE(typed.has_value());
        const uint16_t corner = typed->channels[kThirdSpeakerChannel][0].hiP;
        // The upper corner's handle, dragged down in frequency.
        drag(kHighPassHandle, {kHighPassHandle - QPoint(40, 0), kHighPassHandle - QPoint(120, 0)}, 0x704,
             "crossover drag step to device write, median (ms)");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(settle());
        const auto dragged = control.block();
        ASSERT_TRUE(dragged.has_value());
        EXPECT_LT(dragged->channels[kThirdSpeakerChannel][0].hiP, corner);
        const std::vector<std::pair<int, int>> expected = {{kThirdSpeakerChannel, 0}};
        EXPECT_EQ(changedChannels(*original, *dragged, sameCrossover), expected);
        EXPECT_NE(windowShot(), page) << "the EQ page did not change";
        edited = dragged;
        // The EQ point, selected again, still shows what the device plays.
        ASSERT_TRUE(user->click(eqPoint));
        ASSERT_TRUE(settle());
        expectWhatIsSeenIsPlayed(kThirdSpeakerChannel);
        shoot("step4_crossover");
    }
    uint16_t editedDelay = 0;
    {
        SCOPED_TRACE("step 5: time alignment");
        ASSERT_TRUE(showPage(kTimeAlignTab, "TimeAlignScreen"));
        ASSERT_TRUE(focusMain());
        // The first speaker is 40 in from the listening point, the others
        // nearer: the calculation delays them.
        ASSERT_TRUE(user->click(kFirstDistance));
        ASSERT_TRUE(user->key("ctrl+a"));
        ASSERT_TRUE(user->type("40"));
        ASSERT_TRUE(user->key("Tab"));
        ASSERT_TRUE(user->click(kCalculateDelays));
        // The delays are written channel by channel: all of them are awaited.
        std::optional<VnpDspSettings> block;
        EXPECT_TRUE(waitUntil(
            [&] {
                block = control.block();
                if (!block)
                    return false;
                for (int channel = 1; channel < int(std::size(kSpeakers)); ++channel)
                    if (block->channels[channel][0].delay == 0)
                        return false;
                return true;
            },
            Bound))
            << "the calculated delays did not reach every nearer speaker's channel";
        ASSERT_TRUE(block.has_value());
        ASSERT_NE(block->channels[1][0].delay, 0) << "the calculated delays did not reach the device";
        editedDelay = block->channels[1][0].delay;
        EXPECT_EQ(block->channels[0][0].delay, 0) << "the farthest speaker needs no delay";
        for (int channel = 2; channel < int(std::size(kSpeakers)); ++channel)
            EXPECT_EQ(block->channels[channel][0].delay, editedDelay) << "channel " << channel;
        shoot("step5_time_alignment");
    }
    int32_t defaultLimit = 0;
    int32_t editedLimit = 0;
    {
        SCOPED_TRACE("step 5: limiter");
        ASSERT_TRUE(showPage(kLimiterTab, "LimiterScreen"));
        defaultLimit = deviceLimit(0);
        const QImage before = windowShot();
        // The drag moves in steps; each step's limit reaches the device.
        std::vector<QPoint> steps;
        for (int step = 1; step <= 5; ++step)
            steps.push_back(kFirstLimiterHandle - QPoint(step * 40, 0));
        drag(kFirstLimiterHandle, steps, 0x700, "limiter drag step to device write, median (ms)");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitUntil([&] { return deviceLimit(0) != defaultLimit; }, Bound));
        editedLimit = deviceLimit(0);
        EXPECT_LT(editedLimit, defaultLimit);
        // Only the dragged channel changed.
        const auto block = control.block();
        ASSERT_TRUE(block.has_value());
        for (int channel = 1; channel < int(std::size(kSpeakers)); ++channel)
            EXPECT_EQ(block->channels[channel][0].limit, defaultLimit) << "channel " << channel;
        EXPECT_NE(windowShot(), before) << "the limiter page did not change";
        shoot("step5_limiter");
    }
    const QString tunePath = root.filePath("road.rax");
    {
        SCOPED_TRACE("step 6: save as, new, open");
        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->key("ctrl+alt+s"));
        answerFileDialog(tunePath);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(tunePath).size() > 0; }, Bound))
            << "no tune file written";
        shoot("step6_saved");

        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->key("ctrl+n"));
        ASSERT_TRUE(waitUntil([&] { return deviceLimit(0) == defaultLimit; }, Bound))
            << "New did not reset the device's limit";
        // New writes the device channel by channel: the first channel's limit
        // arrives before the edited channel's curve and crossover.
        std::optional<VnpDspSettings> reset;
        EXPECT_TRUE(waitUntil(
            [&] {
                reset = control.block();
                return reset && !changedCurves(*reset, *edited).empty() &&
                       !changedChannels(*reset, *edited, sameCrossover).empty();
            },
            Bound));
        ASSERT_TRUE(reset.has_value());
        EXPECT_FALSE(changedCurves(*reset, *edited).empty()) << "New kept the EQ curve";
        EXPECT_FALSE(changedChannels(*reset, *edited, sameCrossover).empty()) << "New kept the crossover";

        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->key("ctrl+o"));
        answerFileDialog(tunePath);
        // Loading overwrites the device: the prompt is answered Yes.
        QElapsedTimer open;
        open.start();
        answerPrompt("alt+y");
        ASSERT_TRUE(waitUntil([&] { return deviceLimit(0) == editedLimit; }, Bound))
            << "the loaded tune did not reach the device: limit " << deviceLimit(0) << ", edited "
            << editedLimit << ", default " << defaultLimit;
        figures["open tune to device (ms)"] = double(open.elapsed());
        // The edited channel comes back as it was edited (other channels take
        // the tune file's defaults).
        const VnpDspChannel &want = edited->channels[kThirdSpeakerChannel][0];
        std::optional<VnpDspSettings> loaded;
        EXPECT_TRUE(waitUntil(
            [&] {
                loaded = control.block();
                return loaded && changedCurves(*loaded, *edited, kFileRounding).empty() &&
                       sameCrossover(loaded->channels[kThirdSpeakerChannel][0], want) &&
                       std::abs(loaded->channels[1][0].delay - editedDelay) <= kFileDelayRounding;
            },
            Bound))
            << "the loaded tune differs: the EQ curve on "
            << (loaded ? changedCurves(*loaded, *edited, kFileRounding).size() : 0)
            << " channel blocks; upper corner "
            << (loaded ? loaded->channels[kThirdSpeakerChannel][0].hiP : 0) << " Hz, edited " << want.hiP
            << " Hz; delay " << (loaded ? loaded->channels[1][0].delay : 0) << " us, edited " << editedDelay
            << " us";
        shoot("step6_opened");
    }
    {
        SCOPED_TRACE("step 6: open a tune without the tweeter's crossover");
        // The first speaker, a tweeter, is given a high pass; the tune then
        // opened has no filter on any speaker. The look of "no filter" is
        // taken from the second speaker, which has none.
        const auto unfiltered = control.block();
        ASSERT_TRUE(unfiltered.has_value());
        ASSERT_EQ(unfiltered->channels[0][0].filterType, 0);
        ASSERT_EQ(unfiltered->channels[1][0].filterType, 0);
        ASSERT_TRUE(showPage(kChannelEqTab, "ChannelEqScreen"));
        const auto chooseSpeaker = [&](const char *keys) {
            const QImage name = windowShot().copy(kCrossoverSpeakerName);
            return focusMain() && user->key(keys) &&
                   waitUntil([&] { return windowShot().copy(kCrossoverSpeakerName) != name; }, Bound) &&
                   settle();
        };
        ASSERT_TRUE(chooseSpeaker("ctrl+2")) << "the second speaker did not become current";
        const QImage noFilter = windowShot().copy(kFilterTypeText);
        ASSERT_TRUE(chooseSpeaker("ctrl+1")) << "the first speaker did not become current";
        ASSERT_EQ(windowShot().copy(kFilterTypeText), noFilter);
        ASSERT_TRUE(chooseHighPass());
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto block = control.block();
                return block && block->channels[0][0].filterType != 0;
            },
            Bound))
            << "the tweeter's high pass did not reach the device";
        ASSERT_TRUE(settle());
        ASSERT_NE(windowShot().copy(kFilterTypeText), noFilter);

        QFile saved(tunePath);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        QByteArray xml = saved.readAll();
        ASSERT_GT(xml.count(R"(type="HighPass")"), 0);
        xml.replace(R"(type="HighPass")", R"(type="NoFilter")");
        const QString plainPath = root.filePath("no-filter.rax");
        QFile plain(plainPath);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        ASSERT_EQ(plain.write(xml), xml.size());
        plain.close();
        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->key("ctrl+o"));
        answerFileDialog(plainPath);
        answerPrompt("alt+y");
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto block = control.block();
                return block && block->channels[0][0].filterType == 0 &&
                       block->channels[kThirdSpeakerChannel][0].filterType == 0;
            },
            Bound))
            << "the tune without filters did not reach the device";
        ASSERT_TRUE(showPage(kChannelEqTab, "ChannelEqScreen"));
        EXPECT_EQ(windowShot().copy(kFilterTypeText), noFilter)
            << "the crossover panel shows a filter the opened tune and the device do not have";
        shoot("step6_opened_without_filter");
    }
    {
        SCOPED_TRACE("step 7: firmware update from a local image");
        // A newer image for this product whose settings layout is the one the
        // device holds, so the tune needs no writing back after the restart.
        const auto held = control.block();
        ASSERT_TRUE(held.has_value());
        const QString imagePath = root.filePath("newer.qmf");
        {
            vn::QmfFile image;
            *image.version() = vn::Version{0x5000, 0, 3, 15, 0};
            image.setName("{\"DSPNV_VERS\":" + std::to_string(held->version) + "}");
            std::vector<uint8_t> data(4096);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = uint8_t(i * 7);
            ASSERT_EQ(image.setData(data.data(), uint32_t(data.size())), 0);
            ASSERT_EQ(image.save(imagePath.toStdString()), 0);
        }
        ASSERT_TRUE(control.command("afterflash 3.15.0"));
        ASSERT_EQ(control.request("identity").value_or("none"), "5000 3.14.2");

        // The status button as it looks connected, off the device page (on
        // the device page it shows as current).
        const QImage connected = stillStatusButton();
        ASSERT_FALSE(connected.isNull()) << "the status button never settles";
        ASSERT_TRUE(showPage(kDeviceTab, "DeviceScreen"));
        const QImage idleBar = windowShot().copy(kProgressBar);
        // The update is held open until the status button has been seen
        // during it: a busy machine may take longer to look than to flash.
        ASSERT_TRUE(control.command("holdflash 1"));
        ASSERT_TRUE(user->click(kUpdateFirmwareButton));
        answerFileDialog(imagePath, kFirmwareDialogTitle);
        if (HasFatalFailure())
            return;
        // "About to be updated ... a backup will be made": OK.
        QElapsedTimer flash;
        flash.start();
        answerPrompt("Return", kFirmwarePromptTitle);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitUntil([&] { return windowShot().copy(kProgressBar) != idleBar; }, Bound))
            << "no progress shown";
        ASSERT_TRUE(waitUntil([&] { return control.request("flashed").value_or("0") != "0"; }, Bound))
            << "the device received no image";
        const double transfer = double(flash.elapsed());
        shoot("step7_flashing");
        ASSERT_TRUE(waitUntil([&] { return statusButton() != connected; }, Bound))
            << "the status button still says connected during the update";
        ASSERT_TRUE(control.command("holdflash 0"));
        const qint64 flashed = control.request("flashed").value_or("0").toLongLong();
        EXPECT_GE(flashed, 4096) << "the device received less than the image's data";
        figures["flash: confirm to image received (ms)"] = transfer;
        figures["flash rate, backup included (bytes/s)"] =
            transfer > 0 ? 1000.0 * double(flashed) / transfer : 0;
        ASSERT_TRUE(
            waitUntil([&] { return control.request("identity").value_or("") == "5000 3.15.0"; }, Bound))
            << "the device does not report the new version";
        // The window reconnects by itself after the device's restart.
        ASSERT_TRUE(waitUntil([&] { return statusButton() == connected; }, Bound))
            << "the window did not reconnect after the restart";
        figures["flash: confirm to reconnected (ms)"] = double(flash.elapsed());
        EXPECT_NE(tabStrip(), unconnectedTabs) << "no device tabs after the reconnection";
        ASSERT_TRUE(settle());
        EXPECT_EQ(deviceLimit(0), editedLimit) << "the flash lost the tune";
        shoot("step7_flashed");
    }
    {
        SCOPED_TRACE("step 8: unplug and plug");
        // The tabs stay while the link connects: the status button tells
        // when it is connected again.
        const QImage connected = stillStatusButton();
        ASSERT_FALSE(connected.isNull()) << "the status button never settles";
        ASSERT_TRUE(control.command("plug 0"));
        ASSERT_TRUE(waitUntil([&] { return tabStrip() == unconnectedTabs; }, Bound))
            << "the window did not show the disconnected state";
        QElapsedTimer reconnect;
        reconnect.start();
        ASSERT_TRUE(control.command("plug 1"));
        ASSERT_TRUE(
            waitUntil([&] { return tabStrip() != unconnectedTabs && statusButton() == connected; }, Bound))
            << "no reconnection";
        figures["reconnect after plug (ms)"] = double(reconnect.elapsed());
        EXPECT_EQ(deviceLimit(0), editedLimit) << "the device lost the tune";
        ASSERT_TRUE(settle());
        shoot("step8_reconnected");
    }
    {
        SCOPED_TRACE("step 9: quit");
        ASSERT_TRUE(showPage(kLimiterTab, "LimiterScreen"));
        ASSERT_TRUE(user->press(kFirstLimiterHandle - QPoint(200, 0)));
        ASSERT_TRUE(user->moveTo(kFirstLimiterHandle - QPoint(300, 0)));
        ASSERT_TRUE(user->release());
        ASSERT_TRUE(waitUntil([&] { return deviceLimit(0) < editedLimit; }, Bound));
        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->key("ctrl+q"));
        // The modified tune's prompt: Return takes its default, Save, which
        // asks where to.
        answerPrompt("Return");
        const QString finalPath = root.filePath("road-final.rax");
        answerFileDialog(finalPath);
        ASSERT_TRUE(program.waitForFinished(Bound)) << "the program did not end";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_GT(QFileInfo(finalPath).size(), 0) << "the prompt did not save the tune";
    }
    for (const auto &[name, value] : figures) {
        std::cout << "[figure] " << name << ": " << value << std::endl;
        RecordProperty(name, std::to_string(value));
    }
}

} // namespace
