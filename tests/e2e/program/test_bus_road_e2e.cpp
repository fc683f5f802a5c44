// The technician's road through the master-node page: the real tonvale-dsp on
// a virtual screen with the simulated device as its FTDI driver. The device
// speaks on its buses and refuses or ignores openings through its control
// channel; what the page sends is read back from the frames the device got.
// Positions are the window's own; looks are compared, never pixel by pixel
// against a stored picture.

#include "program_road.h"
#include "qt_printers.h"
#include "sim_control_client.h"
#include "simdevice_control.h"
#include "simdevice_driver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

// Last: Xlib's macros would clash with the names of the headers above.
#include "x_desktop.h"

#include <functional>
#include <iostream>
#include <optional>

using namespace vn::test;

namespace {

constexpr int Bound = 30000;
const char kTitle[] = "Tonvale DSP - v26.11.0";
const char kPromptTitle[] = "Tonvale DSP";
const QString kShots = QStringLiteral(TONVALE_ARTEFACT_DIR "/bus_road");

// MDI commands the page's actions reach the device as.
constexpr uint16_t CmdCanFrameSend = 0x610;
constexpr uint16_t CmdCanOpen = 0x612;
constexpr uint16_t CmdMostOpen = 0x620;
constexpr uint16_t CmdMostSend = 0x621;
constexpr uint16_t CmdA2bOpen = 0x644;
constexpr uint16_t CmdA2bSend = 0x645;
constexpr uint16_t CmdUdsSend = 0x650;

// Where the user finds things (window coordinates): the main window's tab
// strip and the master-node tab, the page's menu column, the bus log's tabs,
// switches and table, and the general test form's tabs, fields and buttons.
const QRect kTabStrip(171, 82, 320, 30);
const QPoint kMasternodeTab(194, 97);
const QPoint kControlsButton(60, 147);
const QPoint kLoggingButton(60, 182);
// The log's tabs MOST, A2B, CAN and UDS; each tab's switch sits at the same
// place.
const QPoint kLogTabs[4] = {{173, 186}, {225, 186}, {273, 186}, {322, 186}};
const QRect kSwitch(150, 206, 42, 20);
const QRect kLogTable(147, 255, 1118, 500);
// The form's tabs General, MOST, A2B, CAN and UDS.
const QRect kControlTabStrip(144, 133, 272, 28);
const QPoint kControlTabs[5] = {{178, 148}, {241, 148}, {293, 148}, {341, 148}, {390, 148}};
const QPoint kMostSend(1208, 328);
const QPoint kA2bSend(1208, 288);
const QPoint kCanIdBox(600, 325);
const QPoint kCanSend(1208, 325);
const QPoint kUdsSessionRequest(381, 230);

class BusRoadTest : public ProgramRoad
{
protected:
    BusRoadTest()
        : ProgramRoad(kShots)
    {}

    QImage look(const QRect &area) const { return windowShot().copy(area); }

    // A look that two takes, a pause apart, agree on; null if none does.
    QImage stillLook(const QRect &area) const
    {
        QImage last = look(area);
        const bool still = waitUntil(
            [&] {
                QThread::msleep(150);
                QImage now = look(area);
                const bool same = now == last;
                last = std::move(now);
                return same;
            },
            Bound);
        return still ? last : QImage();
    }
    // Ready for input once the program says the latest page crossfade
    // ended (its overlay takes the mouse), and two looks then agree.
    bool settle()
    {
        return waitUntil([this] { return pageFadeOver(); }, Bound) &&
               !stillLook(QRect(QPoint(0, 0), windowShot().size())).isNull();
    }
    bool clickAndSettle(QPoint at) { return user->click(at) && settle(); }
    // Clicks a tab of the main window and waits until its page, of the class
    // named, has faded in.
    bool showPage(QPoint tab, const char *page)
    {
        return user->click(tab) && waitUntil([&] { return pageFadeOver(page); }, Bound) && settle();
    }

    void shoot(const char *name)
    {
        const QString path = kShots + "/" + name + ".png";
        ASSERT_TRUE(user->shoot(path)) << path.toStdString();
    }

    // Forgets the frames the device got so far.
    bool skipFrames() { return control.frames(0, &seen).has_value(); }

    // The payloads of the command's frames since the last skipFrames, once
    // there are count of them; nothing when they do not come.
    std::optional<std::vector<QByteArray>> waitForFrames(uint16_t command, size_t count)
    {
        std::vector<QByteArray> payloads;
        const bool arrived = waitUntil(
            [&] {
                return takeNewFrames([&](const auto &frame) {
                           if (frame.command == command)
                               payloads.push_back(frame.payload);
                       }) &&
                       payloads.size() >= count;
            },
            Bound);
        if (!arrived)
            return std::nullopt;
        return payloads;
    }

    // The program's message box: its text cannot be read from outside, so
    // the box must be there, and Return closes it.
    bool promptShown() const { return findViewableWindow(screen.display(), kPromptTitle).has_value(); }
    void answerPrompt()
    {
        const auto shown = [this] { return promptShown(); };
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::optional<Window> box = findViewableWindow(screen.display(), kPromptTitle);
                if (!box)
                    return !waitUntil(shown, 500);
                user->focus(*box);
                user->key("Return");
                return waitUntil([&] { return !shown(); }, 1000) && !waitUntil(shown, 500);
            },
            Bound))
            << "the prompt did not close";
    }

    bool focusMain() const { return window && user->focus(*window); }
};

// The identifier of a CAN frame as the device got it: flags, interface, then
// the big-endian identifier.
uint32_t canIdentifier(const QByteArray &payload)
{
    if (payload.size() < 7)
        return 0;
    uint32_t id = 0;
    for (int i = 3; i < 7; ++i)
        id = id << 8 | uint8_t(payload[i]);
    return id;
}

TEST_F(BusRoadTest, ATechnicianTestsTheBusesOfAMasterNode)
{
    QImage unconnectedTabs;
    QImage offSwitch;
    QImage firstControlTabs;
    {
        SCOPED_TRACE("step 1: start and open the master-node page");
        program.start(QStringLiteral(TONVALE_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(controlPath); }, Bound)) << "no control channel";
        ASSERT_TRUE(control.connectTo(controlPath));
        ASSERT_TRUE(control.command("identity f005 1.2.0 3.14.2 TV00F005"));
        ASSERT_TRUE(waitUntil(
            [&] { return (window = findViewableWindow(screen.display(), kTitle)).has_value(); }, Bound))
            << "the window did not appear";
        ASSERT_TRUE(waitUntil([&] { return colourCount(windowShot()) > 8; }, Bound))
            << "the window stays blank";
        // Taken once the start-up has painted it whole: the first frames of
        // a busy start may still be changing there.
        unconnectedTabs = stillLook(kTabStrip);
        ASSERT_FALSE(unconnectedTabs.isNull());
        ASSERT_TRUE(control.command("plug 1"));
        ASSERT_TRUE(waitUntil([&] { return look(kTabStrip) != unconnectedTabs; }, Bound))
            << "the device's tabs did not appear";
        ASSERT_TRUE(settle());
        ASSERT_TRUE(showPage(kMasternodeTab, "MasternodeScreen"));
        ASSERT_TRUE(clickAndSettle(kControlsButton));
        firstControlTabs = stillLook(kControlTabStrip);
        ASSERT_FALSE(firstControlTabs.isNull());
        ASSERT_TRUE(clickAndSettle(kLoggingButton));
        ASSERT_TRUE(clickAndSettle(kLogTabs[0]));
        offSwitch = stillLook(kSwitch);
        ASSERT_FALSE(offSwitch.isNull());
        shoot("step1_logging");
    }
    {
        SCOPED_TRACE("step 2: a MOST opening left unanswered, a CAN opening refused");
        ASSERT_TRUE(control.command("busopen most silent"));
        ASSERT_TRUE(control.command("busopen can refuse"));
        for (const int bus : {0, 2}) {
            SCOPED_TRACE(bus == 0 ? "MOST" : "CAN");
            ASSERT_TRUE(clickAndSettle(kLogTabs[bus]));
            ASSERT_TRUE(skipFrames());
            ASSERT_TRUE(user->click(kSwitch.center()));
            ASSERT_TRUE(waitForFrames(bus == 0 ? CmdMostOpen : CmdCanOpen, 1)) << "the device was not asked";
            // The GUI waits a few seconds for the unanswered opening.
            ASSERT_TRUE(waitUntil([&] { return promptShown(); }, Bound))
                << "the bus did not open and nobody said so";
            shoot(bus == 0 ? "step2_most_unanswered" : "step2_can_refused");
            answerPrompt();
            EXPECT_TRUE(waitUntil([&] { return look(kSwitch) == offSwitch; }, Bound))
                << "the switch shows the bus open";
        }
        ASSERT_TRUE(control.command("busopen most accept"));
        ASSERT_TRUE(control.command("busopen can accept"));
    }
    {
        SCOPED_TRACE("step 3: open each bus and see the device's traffic in the log");
        const uint16_t openings[3] = {CmdMostOpen, CmdA2bOpen, CmdCanOpen};
        const char *traffic[4] = {"most 0 401 22 1 400 2 64", "a2b ffff 22 0102", "can 0 3c3 0a0b",
                                  "uds 50 -"};
        for (int tab = 0; tab < 4; ++tab) {
            SCOPED_TRACE(traffic[tab]);
            ASSERT_TRUE(clickAndSettle(kLogTabs[tab]));
            if (tab < 3) {
                ASSERT_TRUE(skipFrames());
                ASSERT_TRUE(user->click(kSwitch.center()));
                ASSERT_TRUE(waitForFrames(openings[tab], 1)) << "the device was not asked";
                ASSERT_TRUE(waitUntil([&] { return look(kSwitch) != offSwitch; }, Bound))
                    << "the switch does not show the bus open";
                ASSERT_TRUE(settle());
                EXPECT_FALSE(promptShown());
            }
            const QImage before = stillLook(kLogTable);
            ASSERT_TRUE(control.command(traffic[tab]));
            EXPECT_TRUE(waitUntil([&] { return look(kLogTable) != before; }, Bound))
                << "the injected message does not show in the log";
        }
        ASSERT_TRUE(control.command("mostevent 7"));
        ASSERT_TRUE(clickAndSettle(kLogTabs[0]));
        shoot("step3_most_log");
    }
    {
        SCOPED_TRACE("step 4: send from each tab of the controls page");
        ASSERT_TRUE(clickAndSettle(kControlsButton));
        ASSERT_TRUE(skipFrames());
        ASSERT_TRUE(clickAndSettle(kControlTabs[1]));
        ASSERT_TRUE(user->click(kMostSend));
        const auto most = waitForFrames(CmdMostSend, 1);
        ASSERT_TRUE(most.has_value()) << "the MOST message did not reach the device";
        // The form's default: address 0401, block 01, instance 01, function
        // 000, operation 1, no data.
        EXPECT_EQ(most->front().toHex().left(14), "04010101000001");

        ASSERT_TRUE(clickAndSettle(kControlTabs[2]));
        ASSERT_TRUE(user->click(kA2bSend));
        ASSERT_TRUE(waitForFrames(CmdA2bSend, 1)) << "the A2B message did not reach the device";

        // The identifier typed too large is refused: Send does nothing until
        // the field is mended, and the frame then carries what was typed.
        ASSERT_TRUE(clickAndSettle(kControlTabs[3]));
        ASSERT_TRUE(focusMain());
        ASSERT_TRUE(user->click(kCanIdBox));
        ASSERT_TRUE(user->key("ctrl+a"));
        ASSERT_TRUE(user->type("1000"));
        ASSERT_TRUE(settle());
        shoot("step4_can_id_refused");
        ASSERT_TRUE(user->click(kCanSend));
        ASSERT_TRUE(settle());
        ASSERT_TRUE(user->click(kCanIdBox));
        ASSERT_TRUE(user->key("ctrl+a"));
        ASSERT_TRUE(user->type("123"));
        ASSERT_TRUE(settle());
        ASSERT_TRUE(user->click(kCanSend));
        const auto can = waitForFrames(CmdCanFrameSend, 1);
        ASSERT_TRUE(can.has_value()) << "the CAN frame did not reach the device";
        EXPECT_EQ(canIdentifier(can->front()), 0x123u)
            << "the device got a frame the fields never showed (typed 1000, then 123)";
        EXPECT_EQ(can->size(), 1u);

        ASSERT_TRUE(clickAndSettle(kControlTabs[4]));
        ASSERT_TRUE(user->click(kUdsSessionRequest));
        const auto uds = waitForFrames(CmdUdsSend, 1);
        ASSERT_TRUE(uds.has_value()) << "the UDS request did not reach the device";
        EXPECT_EQ(uds->front().toHex(), "1002");
        shoot("step4_uds");
    }
    {
        SCOPED_TRACE("step 5: unplug and plug");
        ASSERT_TRUE(control.command("plug 0"));
        ASSERT_TRUE(waitUntil([&] { return look(kTabStrip) == unconnectedTabs; }, Bound))
            << "the window did not show the disconnected state";
        ASSERT_TRUE(control.command("plug 1"));
        ASSERT_TRUE(waitUntil([&] { return look(kTabStrip) != unconnectedTabs; }, Bound))
            << "no reconnection";
        ASSERT_TRUE(settle());
        ASSERT_TRUE(showPage(kMasternodeTab, "MasternodeScreen"));
        ASSERT_TRUE(clickAndSettle(kControlsButton));
        EXPECT_TRUE(waitUntil([&] { return look(kControlTabStrip) == firstControlTabs; }, Bound))
            << "the test tabs are not as at the first start";
        ASSERT_TRUE(clickAndSettle(kLoggingButton));
        for (int bus = 0; bus < 3; ++bus) {
            ASSERT_TRUE(clickAndSettle(kLogTabs[bus]));
            EXPECT_TRUE(look(kSwitch) == offSwitch)
                << "switch " << bus << " shows a bus open after the device came back";
        }
        shoot("step5_replugged");
    }
}

} // namespace
