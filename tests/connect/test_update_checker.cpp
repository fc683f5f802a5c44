/*
 * Runs the update checker against an HTTP responder in the same process, real files in a temporary
 * home, and dialogs answered from a queue. A test sets routes and answers, starts a check, and
 * lets the event loop run until the checker is idle or a path has reached the recorded flash
 * callback. It then compares boxes, stored files, requests and signals. Routes, prompts and the
 * flash record outlive a single check, so tables make a new checker and clear what they read.
 * Helpers at the end build highly compressed bodies and check backup names.
 */
#include "connect/update_checker.h"
#include "connect/update_checker_p.h"
#include "connect_fixture.h"
#include "platform/debug_output.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "update_test_support.h"
#include "widgets/recording_dialogs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <thread>

using namespace vndsp::connect;
using updatetest::HttpResponder;
using updatetest::makeImage;
using Answer = QMessageBox::StandardButton;

namespace {

// The default product is the one the fixture's device has, so an image made without naming a
// product fits that device. Pass another product to get an image that must be refused.
vn::Version version(uint8_t major, uint8_t minor, uint8_t patch, uint16_t productId = 0x2019)
{
    return updatetest::makeVersion(productId, major, minor, patch);
}

// An unreadable file gives the same empty array as an empty file. Compare the result with bytes
// known to be non-empty, or two missing files would count as equal.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives a redirect a body of its own, which ordinary redirects in these tests lack. With a valid
// image as that body, a checker that stored the redirect's answer instead of the target's would be
// caught.
HttpResponder::Route redirectWithBody(int status, const QString &location, const QByteArray &body)
{
    HttpResponder::Route r;
    r.status = status;
    r.headers = {{"Location", location.toUtf8()}};
    r.body = body;
    return r;
}

// Writes an image of that version into the folder and gives its bytes.
QByteArray imageBytes(const QTemporaryDir &folder, const QString &name, const vn::Version &v,
                      uint32_t dataSize = 4096, const std::string &text = "")
{
    const QString path = folder.filePath(name);
    // makeImage wants the text before the size, the reverse of this helper's own order.
    makeImage(path.toStdString(), v, text, dataSize);
    return readAll(path);
}

// Milliseconds. The waits return as soon as their condition holds, so a generous bound costs time
// only when a test fails.
constexpr int Bound = 20000;
// Streaming the largest image there is takes long under ThreadSanitizer on a
// loaded machine: the bound only catches a download that never ends.
constexpr int HeavyBound = 300000;

// A checker against the in-process server for a connected 0x2019 at 1.2.0.
// Each test gets its own home (the data folders live there), its own
// "cfg.ini" pointing the update server at the responder, and the dialog seam
// answering from its queue.
class UpdateCheckerTest : public connecttest::ConnectTest
{
protected:
    // The home is redirected before the first standard path is asked for, because the data and
    // download folders are derived from it. The application version set here is the one that the
    // application update box reports as installed. Product 0x2019 is 8217 in decimal, the number
    // seen in the request addresses.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        updatetest::useHome(home.path());
        QCoreApplication::setApplicationVersion(QStringLiteral("26.11.0"));
        ConnectTest::SetUp();
        model->setProduct(0x2019);

        dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Stops the test if the redirected home did not take effect. Tests below delete the
        // firmware and backup folders recursively and write into them, which must not happen in a
        // real user's data folder.
        ASSERT_TRUE(dataFolder.startsWith(home.path())) << dataFolder.toStdString();
        firmwareFolder = dataFolder + "/firmware";
        backupFolder = dataFolder + "/backup";
        ASSERT_TRUE(QDir().mkpath(firmwareFolder));
        ASSERT_TRUE(QDir().mkpath(backupFolder));
        programFolder = home.filePath("program/firmware");
        ASSERT_TRUE(QDir().mkpath(programFolder));
        ASSERT_TRUE(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));

        updatetest::pointUpdatesAt(home.path(), server.base());

        // Collects debug lines for tests that look for a message and for the report of a failed
        // test. The callback holds a pointer to this fixture, so the previous sink has to be put
        // back before the fixture ends.
        previousSink = vn::platform::setDebugOutputSink([this](std::string_view line) {
            trace.append(QString::fromUtf8(line.data(), qsizetype(line.size())));
        });
        checker = makeChecker();
        // Connected without the signal: checks need a device, and the
        // support request of a connect comes only where a test asks for it.
        d->connected = true;
    }

    // The checker is deleted first, while the connection it was given and the trace sink still
    // exist. The settings objects are then deleted so that values read under this home do not
    // carry over to the next test.
    void TearDown() override
    {
        // Has to come before the checker is deleted, since the report reads its states.
        if (HasFailure()) {
            std::cerr << "state " << checker->state() << " download state " << checker->downloadState()
                      << " trace:\n"
                      << trace.join("").toStdString() << "requests: " << server.log.join(' ').toStdString()
                      << "\n";
        }
        delete checker;
        vn::platform::setDebugOutputSink(previousSink);
        delete AppOptions::instance();
        delete AppSettings::instance();
        ConnectTest::TearDown();
    }

    // By default every flash is queued and recorded.
    UpdateChecker *makeChecker(std::function<bool(const std::string &)> flashFile = nullptr)
    {
        // The device is handed over as a function, so the checker sees the fixture's current value
        // whenever it asks. The flash callback's result tells whether the flash was accepted; the
        // default one records the path and accepts.
        UpdateDeviceLink link;
        link.connection = connection;
        link.device = [this] { return device; };
        link.flashFile = flashFile ? flashFile : [this](const std::string &path) {
            flashed.append(QString::fromStdString(path));
            return true;
        };
        // The caller owns the new checker. Tests that need another one delete the old one first,
        // and TearDown deletes the one left in the member.
        auto *made = new UpdateChecker(link);
        made->initialize();
        made->setTimings(timings);
        made->setProgramFirmwareFolder(programFolder);
        return made;
    }

    // A new checker over an empty firmware folder, as at a fresh start.
    void startAgainWithNoFirmware()
    {
        // The old checker goes before its folder is emptied. The folder is then created again,
        // because a missing firmware folder is a failure case of its own further down.
        delete checker;
        checker = makeChecker();
        QDir(firmwareFolder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(firmwareFolder));
    }

    // On a fresh start, offers release 1.4.0 through an answer of that status
    // that points at the image and holds the body, and takes the offer.
    void offerThrough(int status, const QByteArray &body)
    {
        // A failed ASSERT in a helper leaves only the helper, so this call and the callers of
        // offerThrough are wrapped to stop the test as well.
        ASSERT_NO_FATAL_FAILURE(startAgainWithNoFirmware());
        flashed.clear();
        // The caller must already serve /fw/image.qmf, the target of this redirect. The function
        // only starts the check; waiting for a flash or for idle is left to the test, because the
        // outcome depends on the status.
        server.route("/fw/moved", redirectWithBody(status, "/fw/image.qmf", body));
        serveRelease("1.4.0", "/fw/moved");
        // Yes takes the download and Ok confirms the flash. Where the download fails, the second
        // answer goes to the error box instead.
        dialogs.messageAnswers = {Answer::Yes, Answer::Ok};
        dialogs.prompts.clear();
        checker->checkForFirmwareUpdate(false);
    }

    // A release reply of the server.
    QByteArray release(const QString &versionText, const QString &fileUrl, bool withFileName = true) const
    {
        // The version and address go into the JSON unescaped, so they must hold no quotes or
        // backslashes. The three closing braces added at the end match the release, the results
        // and the outer object.
        QByteArray body = R"({"results":{"stable":{"version":")" + versionText.toUtf8() +
                          R"(","file_url":")" + fileUrl.toUtf8() +
                          R"(","release_notes_url":"https://tonvale.example/notes")";
        // The key must be present for a reply to be well formed, but its value is not used to name
        // the stored file. The odd value makes a mix-up visible: stored files are named after the
        // address.
        if (withFileName)
            body += R"(,"file_name":"ignored.qmf")";
        return body + "}}}";
    }

    void serveRelease(const QString &versionText, const QString &filePath)
    {
        // Firmware and application checks ask the same path and differ only in the product_id of
        // the query, so one route answers both.
        server.json("/api/v3/firmware_update_info/", release(versionText, server.url(filePath).toString()));
    }

    // Connects as the worker does: the signal comes from another thread.
    void connectDevice(bool value)
    {
        // SetUp leaves the flag true without a signal. Clearing it first makes the following
        // setConnected(true) a real change again.
        if (value)
            d->connected = false;
        // join guarantees that the flag has changed on return, but slots queued to the GUI thread
        // run only once its event loop does. Callers therefore wait for the effect they need.
        std::thread worker([this, value] { d->setConnected(value); });
        worker.join();
    }

    // Idle also holds before a check starts, so this is meaningful only after a call that has
    // already left Idle. checkForFirmwareUpdate does so before it returns, as the test of checks
    // taking turns asserts.
    bool waitIdle(int bound = Bound)
    {
        return QTest::qWaitFor([this] { return checker->state() == UpdateChecker::Idle; }, bound);
    }

    // Hidden files are listed too, so that a leftover temporary file with a leading dot cannot go
    // unnoticed.
    QStringList firmwareFiles() const
    {
        return QDir(firmwareFolder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    QTemporaryDir home;
    HttpResponder server;
    Dialogs::RecordingResponder dialogs;
    // The program's own waits: a request that should succeed is never cut
    // short by a loaded machine. Tests of a stalled reply shorten it.
    UpdateCheckerTimings timings{std::chrono::milliseconds(2000), std::chrono::milliseconds(15000)};
    // The reply wait for routes that stall on purpose. It is short enough for a test to sit
    // through, while the default of 15 seconds stays in place for requests that should succeed.
    static constexpr std::chrono::milliseconds stallWait{1500};
    // Releases and images are measured against this 1.2.0: 1.3.0 is an update, 1.2.0 is up to date
    // and 1.1.0 is too old to offer.
    FlashFileDevice device{version(1, 2, 0), 0x2019, false};
    // Paths given to the default flash callback. Tests of an accepted update wait for this to fill
    // instead of waiting for idle, because the checker stays in Updating until the device
    // disconnects.
    QStringList flashed;
    QStringList trace;
    vn::platform::DebugOutputSink previousSink;
    QString dataFolder;
    QString firmwareFolder;
    QString backupFolder;
    QString programFolder;
    UpdateChecker *checker = nullptr;
};

} // namespace

TEST_F(UpdateCheckerTest, ConnectAsksForTheSupportLinksQuietlyOnTheGuiThread)
{
    server.json(
        "/api/v3/product_support_info/",
        R"({"results":{"usermanual":"https://tonvale.example/um","installguide":"https://tonvale.example/ig"}})");
    QSignalSpy links(checker, &UpdateChecker::productSupportInfoAvailable);
    bool everyChangeOnGuiThread = true;
    // The direct connection runs the lambda on whichever thread emits the signal. A queued one
    // would run on the GUI thread in any case and prove nothing.
    QObject::connect(
        checker, &UpdateChecker::stateChanged, checker,
        [&] { everyChangeOnGuiThread &= QThread::currentThread() == qApp->thread(); }, Qt::DirectConnection);
    // Puts the checker into a state that the connect must end, so that there is a change to
    // observe and the later expectation of Idle is not true from the start.
    checker->setState(UpdateChecker::Updating);

    connectDevice(true);
    ASSERT_TRUE(links.wait(Bound));
    // The log includes the probe of the root path that precedes the request. A connect probes
    // once, while a firmware check probes twice, as the next test shows.
    EXPECT_EQ(server.log, QStringList({"/", "/api/v3/product_support_info/?product_id=8217"}));
    EXPECT_EQ(links.at(0).at(0).toString(), "https://tonvale.example/um");
    EXPECT_EQ(links.at(0).at(1).toString(), "https://tonvale.example/ig");
    EXPECT_EQ(checker->getProductSupportInfo(UpdateCheckerApi::InstallGuide), "https://tonvale.example/ig");
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    EXPECT_TRUE(everyChangeOnGuiThread);

    // Without an install guide: malformed, no box, the manual link replaced.
    server.json("/api/v3/product_support_info/",
                R"({"results":{"usermanual":"https://tonvale.example/um2"}})");
    // Only a fresh connect asks for the links again, so the device has to go first.
    connectDevice(false);
    connectDevice(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return checker->downloadState() == UpdateChecker::MalformedReply; }, Bound));
    EXPECT_EQ(checker->getProductSupportInfo(UpdateCheckerApi::UserManual), "https://tonvale.example/um2");
    EXPECT_TRUE(dialogs.prompts.isEmpty());
    // Still the one signal from the first connect: an incomplete reply updates the stored manual
    // link without announcing it.
    EXPECT_EQ(links.size(), 1);
}

TEST_F(UpdateCheckerTest, FirmwareCheckProbesTwiceThenAsks)
{
    // Offers the version the device already has and asks quietly, so the check ends after its one
    // request with no download and no box to answer.
    serveRelease("1.2.0", "/fw/same.qmf");
    checker->checkForFirmwareUpdate(true);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(server.log, QStringList({"/", "/", "/api/v3/firmware_update_info/?product_id=8217"}));
}

// Each row replaces the route of the release request, runs a loud check with a new checker and
// expects one download state and one box. No row may leave an update available or flash anything.
TEST_F(UpdateCheckerTest, RepliesAsDownloadStatesAndBoxes)
{
    struct Case
    {
        const char *what;
        std::function<void()> serve;
        UpdateChecker::DownloadState state;
        QString boxText; // part of the one box shown; empty: no box
        // The reply wait; short only where the reply stalls.
        std::chrono::milliseconds replyWait{15000};
    };
    // Returns a function instead of setting the route at once, so that all rows can be built first
    // and each takes effect only when its turn comes. The body is captured by value, since the
    // argument is gone by then.
    const auto json = [this](QByteArray body) {
        return [this, body] { server.json("/api/v3/firmware_update_info/", body); };
    };
    const QString upToDate = "Your device is currently up to date.";
    const QString malformed = "Malformed response received from the host.";
    // A valid reply for the version already installed. The row with errcode as text removes its
    // opening brace and puts the extra key in front.
    const QByteArray current = release("1.2.0", server.url("/fw/a.qmf").toString());
    QUrl otherPortUrl = server.base();
    // Any port other than the responder's will do, as the address must be refused without being
    // contacted. At 65535 adding one would leave the valid range, hence the fallback.
    otherPortUrl.setPort(server.base().port() == 65535 ? 1024 : server.base().port() + 1);
    const QString otherPort = otherPortUrl.toString();
    const Case cases[] = {
        {"up to date", json(current), UpdateChecker::NothingToReport, upToDate},
        {"not JSON", json("<html>"), UpdateChecker::MalformedReply, malformed},
        {"an array", json("[]"), UpdateChecker::MalformedReply, malformed},
        {"an empty object", json("{}"), UpdateChecker::MalformedReply, malformed},
        {"errcode text", json(R"({"errcode":"x"})"), UpdateChecker::MalformedReply, malformed},
        {"errcode numeric text 0", json(R"({"errcode":"0",)" + current.mid(1)),
         UpdateChecker::NothingToReport, upToDate},
        {"host error", json(R"({"errcode":-5,"desc":"d"})"), UpdateChecker::HostError, "Code: -5 [d]"},
        {"errcode -3", json(R"({"errcode":-3})"), UpdateChecker::NothingToReport,
         "for support and downloads"},
        {"error key", json(R"({"error":"e"})"), UpdateChecker::NothingToReport, "for support and downloads"},
        {"no results", json(R"({"errcode":0})"), UpdateChecker::MalformedReply, malformed},
        {"stable a string beside a valid latest",
         json(R"({"results":{"stable":"1.3.0","latest":)" + current.mid(22, current.size() - 24) + "}}"),
         UpdateChecker::MalformedReply, malformed},
        {"release without file_name", json(release("1.3.0", server.url("/fw/a.qmf").toString(), false)),
         UpdateChecker::MalformedReply, malformed},
        {"file over http on another host", json(release("1.3.0", "http://other.example/fw/a.qmf")),
         UpdateChecker::MalformedReply, malformed},
        {"file over http on another port of the host", json(release("1.3.0", otherPort + "/fw/a.qmf")),
         UpdateChecker::MalformedReply, malformed},
        {"a version that does not read", json(release("x.1.1", server.url("/fw/a.qmf").toString())),
         UpdateChecker::MalformedReply, malformed},
        {"a reply announced beyond 4 MiB",
         [this] {
             HttpResponder::Route huge;
             // 300 MiB is far above the 4 MiB limit. With the length announced, the checker can
             // refuse before reading the body; the next row leaves the length out, so the excess
             // shows only as bytes arrive.
             huge.generatedSize = qint64(300) << 20;
             server.route("/api/v3/firmware_update_info/", huge);
         },
         UpdateChecker::MalformedReply, malformed, std::chrono::milliseconds(10000)},
        {"a reply growing beyond 4 MiB without a length",
         [this] {
             HttpResponder::Route huge;
             huge.generatedSize = qint64(300) << 20;
             huge.contentLength = false;
             server.route("/api/v3/firmware_update_info/", huge);
         },
         UpdateChecker::MalformedReply, malformed, std::chrono::milliseconds(10000)},
        {"HTTP 404", [this] { server.status("/api/v3/firmware_update_info/", 404); },
         UpdateChecker::NetworkError, "Code: 203"},
        {"stall past the reply wait", [this] { server.stall("/api/v3/firmware_update_info/"); },
         UpdateChecker::NetworkTimeout, "Please try again later.", stallWait},
        {"301 to an absolute address is followed",
         [&] {
             server.redirect("/api/v3/firmware_update_info/", server.url("/moved").toString());
             server.json("/moved", current);
         },
         UpdateChecker::NothingToReport, upToDate},
        {"302 to a relative address is followed",
         [&] {
             server.redirect("/api/v3/firmware_update_info/", "/moved", 302);
             server.json("/moved", current);
         },
         UpdateChecker::NothingToReport, upToDate},
        {"307 to a relative address is followed",
         [&] {
             server.redirect("/api/v3/firmware_update_info/", "/moved", 307);
             server.json("/moved", current);
         },
         UpdateChecker::NothingToReport, upToDate},
        {"308 to plain http elsewhere is refused",
         [this] { server.redirect("/api/v3/firmware_update_info/", "http://other.example/", 308); },
         UpdateChecker::NetworkError, QString("Code: %1").arg(QNetworkReply::InsecureRedirectError)},
        {"a redirect loop ends",
         [this] { server.redirect("/api/v3/firmware_update_info/", "/api/v3/firmware_update_info/"); },
         UpdateChecker::NetworkError, QString("Code: %1").arg(QNetworkReply::TooManyRedirectsError)},
        {"a redirected request waits no longer than the first",
         [this] {
             // The stall sits behind the redirect, so the short reply wait must also end a request
             // that has already been sent on.
             server.redirect("/api/v3/firmware_update_info/", "/slow");
             server.stall("/slow");
         },
         UpdateChecker::NetworkTimeout, "Please try again later.", stallWait},
        {"a redirect to plain http elsewhere is refused",
         [this] { server.redirect("/api/v3/firmware_update_info/", "http://other.example/"); },
         UpdateChecker::NetworkError, QString("Code: %1").arg(QNetworkReply::InsecureRedirectError)},
        {"a redirect to another port of the host is refused",
         [&] { server.redirect("/api/v3/firmware_update_info/", otherPort + "/moved"); },
         UpdateChecker::NetworkError, QString("Code: %1").arg(QNetworkReply::InsecureRedirectError)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new checker keeps one row's download state and known release out of the next. Only the
        // reply wait varies below; the probe keeps its usual time.
        delete checker;
        checker = makeChecker();
        checker->setTimings({timings.probe, c.replyWait});
        dialogs.prompts.clear();
        c.serve();
        checker->checkForFirmwareUpdate(false);
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(checker->downloadState(), c.state);
        EXPECT_EQ(checker->firmwareAvailability(), UpdateChecker::NotAvailable);
        const QStringList boxes = dialogs.messageTexts();
        // The texts carry the box title in front, which also proves that the message came from the
        // firmware check.
        if (c.boxText.isEmpty()) {
            EXPECT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
        } else {
            ASSERT_EQ(boxes.size(), 1) << boxes.join('|').toStdString();
            EXPECT_TRUE(boxes[0].startsWith("Firmware Update: ")) << boxes[0].toStdString();
            EXPECT_TRUE(boxes[0].contains(c.boxText)) << boxes[0].toStdString();
        }
        EXPECT_TRUE(flashed.isEmpty());
    }
    // Adds up the requests of the whole table, including the looping redirect. The 27 rows ask
    // once each, so staying under 40 leaves the loop about a dozen repeats. Matching by prefix
    // also counts entries with a query.
    int loopRequests = 0;
    for (const QString &entry : server.log)
        loopRequests += entry.startsWith("/api/v3/firmware_update_info/") ? 1 : 0;
    EXPECT_LT(loopRequests, 40) << "every redirect chain is bounded";
}

TEST_F(UpdateCheckerTest, WithoutInternetTheConnectGivesOneAndTheCheckTurnsToLocalImages)
{
    // Without a route for the root path the probe fails, which is how these tests stand for a
    // missing internet connection.
    server.remove("/");
    connectDevice(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return checker->downloadState() == UpdateChecker::NoInternet; }, Bound));
    EXPECT_TRUE(dialogs.prompts.isEmpty());

    // No image anywhere, no release known, not quiet: the user may pick one.
    checker->checkForFirmwareUpdate(false);
    // No wait is needed: without internet the local search and its dialog have finished by the
    // time the call returns. The file dialog finds no queued answer and counts as cancelled, so
    // the checker is idle again.
    ASSERT_EQ(dialogs.prompts.size(), 1);
    EXPECT_EQ(dialogs.prompts[0].kind, Dialogs::RecordingResponder::Prompt::File);
    EXPECT_EQ(dialogs.prompts[0].file.title, "Firmware Update File");
    EXPECT_EQ(dialogs.prompts[0].file.filter, "Firmware Update (*.qmf)");
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    // requests() leaves out the probes that the log would show, so an empty list means that
    // nothing was asked beyond them.
    EXPECT_EQ(server.requests(), QStringList());
}

TEST_F(UpdateCheckerTest, AThirdRequestIsOnlyTraced)
{
    HttpResponder::Route slow;
    slow.body = R"({"results":{"usermanual":"u","installguide":"i"}})";
    // Keeps the first request open long enough for two more to be made behind it. One can wait;
    // the next is refused with a trace line.
    slow.delayMs = 300;
    server.route("/api/v3/product_support_info/", slow);
    connectDevice(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, Bound));
    checker->checkForAppUpdate("Tonvale DSP", 7, true); // waits behind the support request
    emit connection->connected(true);                   // a third: dropped
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return trace.join('\n').contains("Cannot issue remote request: "); }, Bound));
    // Both conditions are needed, because the checker could be idle for a moment before the
    // waiting request is sent.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return server.requests().size() == 2 && checker->state() == UpdateChecker::Idle; }, Bound));
    // The waiting application check ran after the support request. A second support request in
    // this list would mean that the dropped one had been kept.
    EXPECT_EQ(server.requests(), QStringList({"/api/v3/product_support_info/?product_id=8217",
                                              "/api/v3/firmware_update_info/?product_id=7"}));
}

TEST_F(UpdateCheckerTest, CancelDuringARequestEndsItSilently)
{
    server.stall("/api/v3/firmware_update_info/");
    checker->setTimings({timings.probe, stallWait});
    checker->checkForFirmwareUpdate(false);
    // Cancelling is tested with the request really on its way, not while the probes are still
    // running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, Bound));
    checker->cancelUpdate();
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    EXPECT_EQ(checker->downloadState(), UpdateChecker::NothingToReport);
    // 100 is the value with no download under way, so cancelling leaves no half-finished progress
    // on display.
    EXPECT_EQ(checker->downloadProgress(), 100);
    // The reply wait finds nothing left to end.
    QTest::qWait(int(stallWait.count()) + 200);
    EXPECT_TRUE(dialogs.prompts.isEmpty());
    EXPECT_EQ(checker->downloadState(), UpdateChecker::NothingToReport);

    d->connected = false;
    EXPECT_EQ(checker->getProductSupportInfo(UpdateCheckerApi::ReleaseNotes), QString());
}

TEST_F(UpdateCheckerTest, DownloadProgressAndFileNames)
{
    struct Progress
    {
        qint64 received;
        qint64 total;
        int percent;
    };
    // The percentage is rounded down and stays below 100 until the download has ended: 1023 of
    // 1024 is 99.9 and gives 99. A total of 0 means the length is unknown and also gives 99, which
    // avoids a division by zero.
    for (const Progress p : {Progress{512, 1024, 50}, Progress{1023, 1024, 99}, Progress{5, 0, 99}}) {
        // The slot is called by name through Qt's meta-object system, so its name and argument
        // types must match this call exactly. A mismatch shows up here at run time, not when
        // compiling.
        ASSERT_TRUE(QMetaObject::invokeMethod(checker, "onDownloadProgress", Q_ARG(qint64, p.received),
                                              Q_ARG(qint64, p.total)));
        EXPECT_EQ(checker->downloadProgress(), p.percent) << p.received << "/" << p.total;
        EXPECT_EQ(checker->downloadState(), UpdateChecker::Downloading);
    }

    // The name is what follows the last slash or backslash, whichever comes later. Cutting at
    // backslashes too keeps a folder part out of the name on systems that accept them as
    // separators.
    EXPECT_EQ(downloadFileName("https://h.example/a/b.qmf"), "b.qmf");
    EXPECT_EQ(downloadFileName("https://h.example/a\\b\\c.qmf"), "c.qmf");
    EXPECT_EQ(downloadFileName("https://h.example/a\\b/c.qmf"), "c.qmf");
    EXPECT_EQ(downloadFileName("https://h.example/dir/"), "");
    EXPECT_EQ(downloadFileName("name.qmf"), "name.qmf");
    // The empty name and the two dot names would denote a folder instead of a file, and control
    // characters are refused as well. Leading dots alone are no reason to refuse, as ..a below
    // shows.
    for (const char *bad : {"", ".", "..", "a\tb.qmf", "a\nb"})
        EXPECT_FALSE(isUsableFileName(QString::fromLatin1(bad))) << bad;
    for (const char *good : {"a.qmf", "..a", "setup 1.exe"})
        EXPECT_TRUE(isUsableFileName(QString::fromLatin1(good))) << good;
}

TEST_F(UpdateCheckerTest, ANewerReleaseIsDownloadedBackedUpAndFlashed)
{
    QTemporaryDir images;
    const QString imagePath = images.filePath("served.qmf");
    makeImage(imagePath.toStdString(), version(1, 3, 0), R"({"DSPNV_VERS":215})", 4096);
    server.file("/fw/nq-m2-1.3.0.qmf", readAll(imagePath));
    // The name comes from the address the body finally came from.
    server.redirect("/fw/latest", "/fw/nq-m2-1.3.0.qmf", 302);
    serveRelease("1.3.0", "/fw/latest");
    // Yes accepts the download and Ok the flash, in the order in which the boxes appear. A box
    // beyond these would find the queue empty and be cancelled.
    dialogs.messageAnswers = {Answer::Yes, Answer::Ok};
    QSignalSpy states(checker, &UpdateChecker::stateChanged);

    checker->checkForFirmwareUpdate(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !flashed.isEmpty(); }, Bound));

    const QString stored = firmwareFolder + "/nq-m2-1.3.0.qmf";
    EXPECT_EQ(flashed, QStringList{stored});
    EXPECT_EQ(readAll(stored), readAll(imagePath));
    // The checker makes the firmware folder the current directory of the whole process. Code that
    // uses relative paths after an update is affected by this.
    EXPECT_EQ(QDir::current().absolutePath(), QDir(firmwareFolder).absolutePath());
    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].contains("Firmware version <b>01.03.00</b> is available for download."))
        << boxes[0].toStdString();
    EXPECT_TRUE(boxes[1].contains("updated from version <b>01.02.00</b> to <b>01.03.00</b>."))
        << boxes[1].toStdString();
    EXPECT_TRUE(boxes[1].contains("A backup will automatically be made.")) << boxes[1].toStdString();

    // One backup exists although no test step made it: the checker writes it between the answer to
    // the flash question and the flash itself.
    const QStringList backups = QDir(backupFolder).entryList(QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(backups[0].startsWith("backup_2019_nq-m2.pro_most150_mercedes_")) << backups[0].toStdString();
    EXPECT_TRUE(backups[0].endsWith(".rax"));

    QList<int> seen;
    for (const QList<QVariant> &args : states)
        seen.append(args.at(0).toInt());
    // Only the end of the sequence is compared, as the number of states before it depends on the
    // probes and the download. What matters is that the backup comes before the flash.
    EXPECT_EQ(seen.mid(seen.size() - 2), QList<int>({UpdateChecker::BackingUp, UpdateChecker::Updating}));
    // Once the image has been handed over for flashing it is no longer offered.
    EXPECT_EQ(checker->firmwareAvailability(), UpdateChecker::NotAvailable);

    // The device restarts after the flash: the checker goes idle.
    connectDevice(false);
    ASSERT_TRUE(waitIdle());
}

TEST_F(UpdateCheckerTest, ADownloadTakesOverFromTheSupportRequest)
{
    QTemporaryDir images;
    const QString imagePath = images.filePath("served.qmf");
    makeImage(imagePath.toStdString(), version(1, 3, 0), "", 4096);
    serveRelease("1.3.0", "/fw/slow.qmf");
    // Being quiet, this check opens no box, and the release stays noted as available online. The
    // later loud check can then go straight to the download.
    checker->checkForFirmwareUpdate(true); // quiet: the release is only noted
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(checker->firmwareAvailability(), UpdateChecker::AvailableOnline);

    // The support request of a connect is still out when the user asks for
    // the download, and answers before the download ends.
    HttpResponder::Route support;
    support.body = R"({"results":{"usermanual":"u","installguide":"i"}})";
    // The support reply comes after 200 ms and the file after 2500 ms, so the reply arrives while
    // the download is open and must not be taken for its end.
    support.delayMs = 200;
    server.route("/api/v3/product_support_info/", support);
    HttpResponder::Route slowFile;
    slowFile.body = readAll(imagePath);
    slowFile.delayMs = 2500; // past the reply wait of a request
    server.route("/fw/slow.qmf", slowFile);
    connectDevice(true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return server.log.contains("/api/v3/product_support_info/?product_id=8217"); }, Bound));
    dialogs.messageAnswers = {Answer::Ok};
    checker->checkForFirmwareUpdate(false);
    // Also stops on Idle, so that a download lost to the support reply fails at the next line
    // instead of waiting out the whole bound.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !flashed.isEmpty() || checker->state() == UpdateChecker::Idle; },
                                Bound));
    EXPECT_EQ(flashed, QStringList{firmwareFolder + "/slow.qmf"});
    // The single box is the flash question. The release was already known, so the download itself
    // was not asked about again.
    EXPECT_EQ(dialogs.messageTexts().size(), 1) << dialogs.messageTexts().join('|').toStdString();
}

// A killed download leaves its temporary file; the next start removes the
// ones older than itself, and only ours.
TEST_F(UpdateCheckerTest, StartRemovesTemporaryDownloadsOfEarlierRuns)
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // An hour back puts these files clearly before the start of this program, whatever the time
    // resolution of the file system.
    const QDateTime earlier = QDateTime::currentDateTime().addSecs(-3600);
    const QDateTime now = QDateTime::currentDateTime();
    struct File
    {
        QString path;
        QDateTime modified;
        bool stays;
    };
    // A file is removed only if its name ends in .tonvale-, six characters and .part, in exactly
    // this case, and it is old. a1B2c has five characters and stays, as does the upper-case PART.
    // The rule covers the firmware and the download folder alike.
    const File files[] = {
        {firmwareFolder + "/image.qmf.tonvale-a1B2c3.part", earlier, false},
        {firmwareFolder + "/image.qmf.Xy12ab.part", earlier, true},
        // The user's own files, and names that only resemble ours.
        {firmwareFolder + "/notes.part", earlier, true},
        {firmwareFolder + "/image.qmf.TONVALE-a1B2c3.part", earlier, true},
        {firmwareFolder + "/image.qmf.tonvale-a1B2c.part", earlier, true},
        {firmwareFolder + "/image.qmf.tonvale-a1B2c3.PART", earlier, true},
        {downloads + "/Foo.TONVALE-abc.part", earlier, true},
        {downloads + "/notes.part", earlier, true},
        {firmwareFolder + "/image.qmf.tonvale-d4E5f6.part", now, true},
        {firmwareFolder + "/image.qmf", earlier, true},
        {downloads + "/setup-26.12.run.tonvale-g7H8i9.part", earlier, false},
        {downloads + "/setup-26.12.run.tonvale-j1K2l3.part", now, true},
        {downloads + "/film.mkv.part", earlier, true},
        {downloads + "/film.abcdef.part", earlier, true},
    };
    for (const File &file : files) {
        QFile f(file.path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.path.toStdString();
        f.write("partial");
        // The text has to reach the file before its time is set. Left in the buffer, it would be
        // written on closing and give the file a new modification time.
        ASSERT_TRUE(f.flush());
        ASSERT_TRUE(f.setFileTime(file.modified, QFileDevice::FileModificationTime));
    }

    // The checker from SetUp started before these files existed, so another start is needed to
    // clean them up.
    delete checker;
    checker = makeChecker();
    for (const File &file : files)
        EXPECT_EQ(QFile::exists(file.path), file.stays) << file.path.toStdString();
}

// 307 and 308 are followed under the rules of the other redirects: the
// image comes from the target, never from the redirect's own body.
TEST_F(UpdateCheckerTest, TemporaryAndPermanentRedirectsAreFollowed)
{
    QTemporaryDir images;
    const QByteArray served = imageBytes(images, "served.qmf", version(1, 4, 0));
    // The decoy is a valid image of the same version that differs only in size. If the redirect's
    // body were stored by mistake it would pass verification and be flashed, and only the byte
    // comparison would tell.
    const QByteArray decoy = imageBytes(images, "decoy.qmf", version(1, 4, 0), 8192);
    ASSERT_NE(served, decoy);
    server.file("/fw/image.qmf", served);
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        ASSERT_NO_FATAL_FAILURE(offerThrough(status, decoy));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !flashed.isEmpty(); }, Bound));
        EXPECT_EQ(flashed, QStringList{firmwareFolder + "/image.qmf"});
        EXPECT_EQ(firmwareFiles(), QStringList{"image.qmf"});
        // Comparing inside EXPECT_TRUE keeps thousands of image bytes out of the message when the
        // test fails.
        EXPECT_TRUE(readAll(firmwareFolder + "/image.qmf") == served);
    }
}

// A download that is not a usable image replaces nothing: the good image of
// the same name stays byte for byte and no temporary file is left behind.
TEST_F(UpdateCheckerTest, FailedFirmwareDownloadsLeaveNothingBehind)
{
    QTemporaryDir images;
    const QByteArray served = imageBytes(images, "served.qmf", version(1, 4, 0));
    const QByteArray otherProduct = imageBytes(images, "other.qmf", version(1, 4, 0, 0x2a));
    // 1.3.0 is older than the offered 1.4.0, so the release is still downloaded although an image
    // of the same name is already on disk.
    const QByteArray oldImage = imageBytes(images, "old.qmf", version(1, 3, 0));

    struct Case
    {
        const char *what;
        const char *path;
        std::function<void()> serve;
        bool removeFolder;
        UpdateChecker::DownloadState state;
        QString boxText; // part of the last box; empty: not looked at
    };
    const auto serveBody = [this](QByteArray body, bool contentLength = true) {
        return [this, body, contentLength] { server.file("/fw/image.qmf", body, contentLength); };
    };
    // Two kinds of failure are told apart. VerificationError means that a body arrived but is no
    // usable image for the device; FileSizeError means that the transfer failed, was refused or
    // could not be stored. An image cut at 2000 bytes therefore gives the first without a length,
    // as nothing shows that bytes are missing, and the second with one.
    const Case cases[] = {
        {"an HTML page", "/fw/image.qmf", serveBody("<html><body>Moved</body></html>"), false,
         UpdateChecker::VerificationError, "The firmware is invalid or corrupted."},
        {"an image cut short without a length", "/fw/image.qmf", serveBody(served.left(2000), false), false,
         UpdateChecker::VerificationError, "The firmware is invalid or corrupted."},
        {"bytes that are no image", "/fw/image.qmf", serveBody(QByteArray(4096, '\x5a')), false,
         UpdateChecker::VerificationError, "The firmware is invalid or corrupted."},
        {"an image of another product", "/fw/image.qmf", serveBody(otherProduct), false,
         UpdateChecker::VerificationError, "incompatible with the connected device"},
        {"an image cut short of its length", "/fw/image.qmf",
         [&] {
             HttpResponder::Route early;
             early.kind = HttpResponder::Route::CloseEarly;
             early.body = served;
             // The full length is announced, but the connection closes after 2000 bytes, so the
             // shortfall is known without looking at the content.
             early.sentBeforeClose = 2000;
             server.route("/fw/image.qmf", early);
         },
         false, UpdateChecker::FileSizeError, "Unable to reach the update server."},
        {"address ending in a slash", "/fw/", [this] { server.file("/fw/", "body"); }, false,
         UpdateChecker::FileSizeError, ""},
        {"empty body", "/fw/image.qmf", serveBody(""), false, UpdateChecker::FileSizeError, ""},
        {"announced larger than any image", "/fw/image.qmf",
         [this] {
             HttpResponder::Route huge;
             // One byte over the largest data size, so the check is tested at its edge. The sum is
             // made in 64 bits to rule out an overflow.
             huge.generatedSize = qint64(vn::QmfFile::MaxDataSize) + 1;
             server.route("/fw/image.qmf", huge);
         },
         false, UpdateChecker::FileSizeError, ""},
        {"larger than any image without a length", "/fw/image.qmf",
         [this] {
             HttpResponder::Route huge;
             huge.generatedSize = qint64(vn::QmfFile::MaxDataSize) + 1;
             huge.contentLength = false;
             server.route("/fw/image.qmf", huge);
         },
         false, UpdateChecker::FileSizeError, ""},
        {"no firmware folder", "/fw/image.qmf", serveBody(served), true, UpdateChecker::FileSizeError, ""},
        {"redirected to plain http elsewhere", "/fw/image.qmf",
         [this] { server.redirect("/fw/image.qmf", "http://other.example/image.qmf"); }, false,
         UpdateChecker::FileSizeError, ""},
        // The method-keeping redirects are no answers either, whatever their
        // bodies hold: here a good image.
        {"a 307 to plain http elsewhere with an image body", "/fw/image.qmf",
         [&] {
             server.route("/fw/image.qmf", redirectWithBody(307, "http://other.example/image.qmf", served));
         },
         false, UpdateChecker::FileSizeError, ""},
        {"a 308 to plain http elsewhere with an image body", "/fw/image.qmf",
         [&] {
             server.route("/fw/image.qmf", redirectWithBody(308, "http://other.example/image.qmf", served));
         },
         false, UpdateChecker::FileSizeError, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startAgainWithNoFirmware());
        // Written after the folder was emptied, so the old image is the only file there, and any
        // other name found at the end was left by the download.
        QFile old(firmwareFolder + "/image.qmf");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(oldImage);
        old.close();
        if (c.removeFolder)
            QDir(firmwareFolder).removeRecursively();
        // With the firmware folder gone, a file opened by a relative name would land in the
        // current directory. This list is compared afterwards to catch that.
        const QStringList cwdBefore = QDir::current().entryList(QDir::Files);
        c.serve();
        serveRelease("1.4.0", c.path);
        // Only the download is answered. A flash question opened by mistake would be cancelled,
        // and the download state compared below would then differ.
        dialogs.messageAnswers = {Answer::Yes};
        dialogs.prompts.clear();

        checker->checkForFirmwareUpdate(false);
        // Two rows stream slightly more than the largest image, hence the longer bound.
        ASSERT_TRUE(waitIdle(HeavyBound));
        EXPECT_EQ(checker->downloadState(), c.state);
        EXPECT_TRUE(flashed.isEmpty());
        const QStringList boxes = dialogs.messageTexts();
        ASSERT_FALSE(boxes.isEmpty());
        EXPECT_TRUE(boxes[0].contains("is available for download.")) << boxes[0].toStdString();
        if (!c.boxText.isEmpty()) {
            EXPECT_TRUE(boxes.last().contains(c.boxText)) << boxes.join('|').toStdString();
        }
        if (c.removeFolder) {
            EXPECT_FALSE(QDir(firmwareFolder).exists());
            EXPECT_EQ(QDir::current().entryList(QDir::Files), cwdBefore);
        } else {
            EXPECT_EQ(firmwareFiles(), QStringList{"image.qmf"});
            EXPECT_TRUE(readAll(firmwareFolder + "/image.qmf") == oldImage) << "the good image is unchanged";
        }
    }

    // A good image of that name replaces the old one, and is offered.
    delete checker;
    // The folder is not emptied here: the last row leaves its 1.3.0 image in place, and that is
    // the file this download must replace.
    checker = makeChecker();
    server.file("/fw/image.qmf", served);
    serveRelease("1.4.0", "/fw/image.qmf");
    dialogs.messageAnswers = {Answer::Yes, Answer::Ok};
    dialogs.prompts.clear();
    checker->checkForFirmwareUpdate(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !flashed.isEmpty(); }, Bound));
    EXPECT_EQ(flashed, QStringList{firmwareFolder + "/image.qmf"});
    EXPECT_EQ(firmwareFiles(), QStringList{"image.qmf"});
    EXPECT_TRUE(readAll(firmwareFolder + "/image.qmf") == served);
    // Files written under a temporary name often start out readable by their owner alone. The
    // stored image must be readable by other accounts as well.
    EXPECT_EQ(QFileInfo(firmwareFolder + "/image.qmf").permissions() & QFileDevice::ReadOther,
              QFileDevice::ReadOther);
}

TEST_F(UpdateCheckerTest, CancelDuringADownload)
{
    HttpResponder::Route big;
    // 8 MiB keep the transfer going long enough for the cancel to arrive in the middle. The
    // content is never verified, so it need not be an image.
    big.generatedSize = 8 * 1024 * 1024;
    server.route("/fw/big.qmf", big);
    serveRelease("1.3.0", "/fw/big.qmf");
    dialogs.messageAnswers = {Answer::Yes};
    QObject::connect(checker, &UpdateChecker::downloadStateChanged, checker,
                     [this](UpdateChecker::DownloadState s) {
                         // As the cancel button would: from the event loop, not inside the
                         // checker's own emission.
                         if (s == UpdateChecker::Downloading)
                             QTimer::singleShot(0, checker, &UpdateChecker::cancelUpdate);
                     });

    checker->checkForFirmwareUpdate(false);
    // 100 is also what a cancelled download ends with, so it serves as the end mark here and says
    // nothing about success.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker->downloadProgress() == 100; }, Bound));
    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2);
    // Unlike a cancelled request, which ends silently, a cancelled download is reported with Qt's
    // code for an aborted operation. The first box was the offer.
    EXPECT_TRUE(boxes[1].contains(QString("Code: %1").arg(QNetworkReply::OperationCanceledError)))
        << boxes[1].toStdString();
    EXPECT_EQ(checker->downloadState(), UpdateChecker::FileSizeError);
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    EXPECT_TRUE(firmwareFiles().isEmpty());
}

// On a slow line the progress moves as the bytes arrive, not in one jump at
// the end: 1 MiB in pieces of 32 KiB every 15 ms.
TEST_F(UpdateCheckerTest, ADownloadReportsProgressAsItArrives)
{
    QTemporaryDir images;
    HttpResponder::Route slow;
    // 1 MiB in pieces of 32 KiB makes about 32 pieces, and at 15 ms each the transfer takes around
    // half a second.
    slow.body = imageBytes(images, "slow.qmf", version(1, 3, 0), 1 << 20);
    slow.pieceSize = 32 * 1024;
    slow.pieceIntervalMs = 15;
    server.route("/fw/slow.qmf", slow);
    serveRelease("1.3.0", "/fw/slow.qmf");
    QList<int> seen;
    QObject::connect(checker, &UpdateChecker::downloadProgressChanged, checker,
                     [&seen](int percent) { seen.append(percent); });
    dialogs.messageAnswers = {Answer::Yes}; // the flash question is then cancelled

    checker->checkForFirmwareUpdate(false);
    // Waits for the availability instead of a flash: the flash question gets no answer, so the
    // finished image stays on disk.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker->firmwareAvailability() == UpdateChecker::ReadyOnDisk; },
                                Bound));
    // Ten steps out of about 32 pieces leave room for pieces that arrive together on a busy
    // machine, but still rule out one jump at the end.
    EXPECT_GE(seen.size(), 10) << QDebug::toString(seen).toStdString();
    // Searches for a neighbouring pair whose first value is greater than or equal to the second.
    // Finding none proves that the values strictly rise, so a repeated percentage fails as well.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<int>()), seen.end())
        << "in order: " << QDebug::toString(seen).toStdString();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), 100);
}

TEST_F(UpdateCheckerTest, ApplicationUpdates)
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // An installer from an earlier download under the same name. It must survive the two failed
    // downloads below and be replaced by the complete one.
    QFile existing(downloads + "/setup.run");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("previous installer");
    existing.close();
    server.json("/api/v3/firmware_update_info/", release("27.0.0", server.url("/app/setup.run").toString()));

    // Shorter than announced: nothing replaces the old installer.
    HttpResponder::Route early;
    early.kind = HttpResponder::Route::CloseEarly;
    early.body = QByteArray(1000, 'i');
    // 1000 bytes are announced and 10 are sent, so the transfer ends short of its length.
    early.sentBeforeClose = 10;
    server.route("/app/setup.run", early);
    QSignalSpy available(checker, &UpdateChecker::appUpdateAvailable);
    QSignalSpy ready(checker, &UpdateChecker::appUpdateReadyToInstall);
    dialogs.messageAnswers = {Answer::Yes};
    // Called by name to make sure that the check can be reached through the meta-object system
    // with these argument types. The later calls in this test use the method directly.
    ASSERT_TRUE(QMetaObject::invokeMethod(checker, "checkForAppUpdate", Q_ARG(QString, "Tonvale DSP"),
                                          Q_ARG(ushort, 0x77), Q_ARG(bool, false)));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return checker->downloadState() == UpdateChecker::FileSizeError; }, Bound));
    ASSERT_EQ(available.size(), 1);
    EXPECT_EQ(available.at(0).at(0).toString(), "27.00.00");
    ASSERT_EQ(dialogs.messageTexts().size(), 1);
    EXPECT_EQ(dialogs.messageTexts()[0],
              "App Update: Tonvale DSP version <b>27.00.00</b> is available (currently "
              "installed 26.11.0).<br><br>Download and install now?");
    // The release was announced by the signal, but after the failed download it no longer counts
    // as available.
    EXPECT_EQ(checker->appAvailability(), UpdateChecker::NotAvailable);
    EXPECT_EQ(readAll(downloads + "/setup.run"), "previous installer");
    EXPECT_TRUE(trace.join('\n').contains("App update 'setup.run' incomplete"));

    // Announced beyond any installer: refused at its headers, not streamed.
    HttpResponder::Route huge;
    // Announces 2 GiB. The trace line checked below shows that the limit was applied to the
    // announced length.
    huge.generatedSize = qint64(2) << 30;
    server.route("/app/setup.run", huge);
    dialogs.messageAnswers = {Answer::Yes};
    checker->checkForAppUpdate("Tonvale DSP", 0x77, false);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(checker->downloadState(), UpdateChecker::FileSizeError);
    EXPECT_TRUE(trace.join('\n').contains("Download announced larger than the limit"));
    EXPECT_EQ(readAll(downloads + "/setup.run"), "previous installer");
    // Hidden files are included, so this also proves that neither failed download left a temporary
    // file.
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files | QDir::Hidden), QStringList{"setup.run"});

    // Without a Content-Length any non-empty body is the installer.
    server.file("/app/setup.run", "new installer", false);
    dialogs.messageAnswers = {Answer::Yes};
    checker->checkForAppUpdate("Tonvale DSP", 0x77, false);
    ASSERT_TRUE(ready.wait(Bound));
    // The second argument of the signal is the absolute path of the installer, which the receiver
    // needs to start it.
    EXPECT_EQ(ready.at(0).at(1).toString(), QFileInfo(downloads + "/setup.run").absoluteFilePath());
    EXPECT_EQ(readAll(downloads + "/setup.run"), "new installer");
    EXPECT_EQ(checker->appAvailability(), UpdateChecker::ReadyOnDisk);
    EXPECT_EQ(checker->downloadState(), UpdateChecker::NothingToReport);
}

TEST_F(UpdateCheckerTest, ApplicationAndFirmwareChecksTakeTurns)
{
    // A firmware check asked while the application check runs is dropped.
    server.json("/api/v3/firmware_update_info/", release("27.0.0", server.url("/app/setup.run").toString()));
    // The callback runs while the box is open, when the application check has its answer but has
    // not ended. The firmware check asked for at that moment must leave no request behind.
    dialogs.whileOpen = [this](const Dialogs::RecordingResponder::Prompt &) {
        checker->checkForFirmwareUpdate(true);
    };
    checker->checkForAppUpdate("Tonvale DSP", 0x77, false);
    ASSERT_TRUE(waitIdle());
    // The question had no queued answer and was cancelled, so the release stays known and can be
    // downloaded later.
    EXPECT_EQ(checker->appAvailability(), UpdateChecker::AvailableOnline);
    EXPECT_EQ(server.requests(), QStringList({"/api/v3/firmware_update_info/?product_id=119"}));

    // An application check asked during a firmware check waits for its end.
    dialogs.whileOpen = nullptr;
    server.log.clear();
    HttpResponder::Route slow;
    slow.body = release("1.2.0", server.url("/fw/a.qmf").toString());
    // Holds the firmware reply back so that there is time to see the application check waiting,
    // with one request sent and the state unchanged.
    slow.delayMs = 300;
    server.route("/api/v3/firmware_update_info/", slow);
    checker->checkForFirmwareUpdate(true);
    ASSERT_EQ(checker->state(), UpdateChecker::CheckingFirmware);
    checker->checkForAppUpdate("Tonvale DSP", 0x77, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, Bound));
    EXPECT_EQ(server.requests(), QStringList({"/api/v3/firmware_update_info/?product_id=8217"}));
    EXPECT_EQ(checker->state(), UpdateChecker::CheckingFirmware) << "the application check waits";
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, Bound));
    // 0x77 is 119 in decimal, so the second request is the application check that had been
    // waiting.
    EXPECT_EQ(server.requests()[1], "/api/v3/firmware_update_info/?product_id=119");
}

TEST(UpdateCheckerBackup, NameOfTheBackup)
{
    const QDateTime when(QDate(2026, 12, 14), QTime(21, 5, 9));
    // The product is written in hexadecimal and padded with underscores to four places: 0x2a
    // becomes __2a, which after the separator gives three underscores in a row. The name is put in
    // lower case with underscores for spaces, and the date follows as day, month and two-digit
    // year.
    EXPECT_EQ(backupFileName(0x2a, "Test Unit", when), "backup___2a_test_unit_14-12-26_21-05-09.rax");
    EXPECT_EQ(backupFileName(0x2019, "NQ-M2.Pro MOST150 Mercedes", when),
              "backup_2019_nq-m2.pro_most150_mercedes_14-12-26_21-05-09.rax");
}

TEST_F(UpdateCheckerTest, LocalImagesWithoutInternet)
{
    server.remove("/");
    // a and b share the newest usable version, so the choice between them falls to the name. c is
    // older than the device, d has its extension in capitals and e is for another product; d and e
    // would win on version alone if they were not left out.
    makeImage((firmwareFolder + "/b.qmf").toStdString(), version(1, 3, 0), "");
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 3, 0), "");
    makeImage((firmwareFolder + "/c.qmf").toStdString(), version(1, 1, 0), "");
    makeImage((firmwareFolder + "/d.QMF").toStdString(), version(1, 9, 0), "");
    makeImage((firmwareFolder + "/e.qmf").toStdString(), version(1, 9, 0, 0x2a), "");

    // Cancelled: the image waits on disk.
    QSignalSpy offered(checker, &UpdateChecker::firmwareUpdateAvailable);
    checker->checkForFirmwareUpdate(false);
    // Checked right after the call, since without internet the question is asked and cancelled
    // inside it.
    ASSERT_EQ(dialogs.messageTexts().size(), 1);
    EXPECT_TRUE(dialogs.messageTexts()[0].contains("to <b>01.03.00</b>."))
        << dialogs.messageTexts()[0].toStdString();
    EXPECT_EQ(checker->firmwareAvailability(), UpdateChecker::ReadyOnDisk);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered.at(0).at(0).toString(), "01.03.00");

    // Accepted: the first of the two newest by name. The checker stays
    // updating while the flash runs, until the device goes for its restart.
    dialogs.messageAnswers = {Answer::Ok};
    checker->checkForFirmwareUpdate(false);
    EXPECT_EQ(flashed, QStringList{firmwareFolder + "/a.qmf"});
    EXPECT_EQ(checker->state(), UpdateChecker::Updating);
    // A disconnect stands for the restart of the device after the flash, and this is what takes
    // the checker out of Updating.
    connectDevice(false);
    ASSERT_TRUE(waitIdle());
}

// The device goes while the flash question is open: the connection refuses
// the flash, and the checker says so and is idle again instead of updating
// a device that is not there.
TEST_F(UpdateCheckerTest, AFlashTheConnectionRefusesIsNoUpdate)
{
    server.remove("/");
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 3, 0), "");
    delete checker;
    // As the connection: queued while connected, refused otherwise.
    checker = makeChecker([this](const std::string &path) {
        // The flag is read when the flash is requested, after the box has closed, so it reflects
        // the disconnect made while the box was open. Returning false is how a connection reports
        // its refusal.
        if (d->connected)
            flashed.append(QString::fromStdString(path));
        return d->connected.load();
    });
    dialogs.whileOpen = [this](const Dialogs::RecordingResponder::Prompt &) {
        // The callback runs for the later warning box too. The test of the flag makes sure that
        // the device disconnects only once.
        if (d->connected)
            connectDevice(false);
    };
    dialogs.messageAnswers = {Answer::Ok};
    QSignalSpy states(checker, &UpdateChecker::stateChanged);
    QSignalSpy offered(checker, &UpdateChecker::firmwareUpdateAvailable);

    checker->checkForFirmwareUpdate(false);
    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();
    EXPECT_TRUE(boxes[1].contains("did not accept the firmware update")) << boxes[1].toStdString();
    EXPECT_EQ(dialogs.prompts[1].message.icon, QMessageBox::Warning);
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    EXPECT_TRUE(flashed.isEmpty());
    // A listener must not see Updating even for a moment, so every recorded state is compared and
    // not just the last one.
    for (const QList<QVariant> &args : states)
        EXPECT_NE(args.at(0).toInt(), UpdateChecker::Updating);
    // The image is still there to be flashed later.
    EXPECT_EQ(checker->firmwareAvailability(), UpdateChecker::ReadyOnDisk);
    // The refused flash leaves the image ready on disk without announcing it a second time.
    EXPECT_EQ(offered.size(), 1);
}

TEST_F(UpdateCheckerTest, TheDataFolderComesFirstExceptForAMinimumVersion)
{
    server.remove("/");
    QSignalSpy offered(checker, &UpdateChecker::firmwareUpdateAvailable);
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 3, 0), "");
    makeImage((programFolder + "/b.qmf").toStdString(), version(1, 4, 0), "");
    checker->checkForFirmwareUpdate(false);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered.at(0).at(0).toString(), "01.03.00")
        << "the data folder wins over a newer program image";

    // Only when the data folder holds nothing acceptable.
    delete checker;
    checker = makeChecker();
    QSignalSpy offeredAgain(checker, &UpdateChecker::firmwareUpdateAvailable);
    // Overwrites the image with one older than the device's 1.2.0. The data folder then has
    // nothing to offer, and the 1.4.0 beside the program is taken.
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 1, 0), "");
    checker->checkForFirmwareUpdate(false);
    ASSERT_EQ(offeredAgain.size(), 1);
    EXPECT_EQ(offeredAgain.at(0).at(0).toString(), "01.04.00");

    // The minimum version is looked for beside the program first.
    delete checker;
    checker = makeChecker();
    // Removes the 1.4.0 image so that the only candidate is the 1.5.0 in the data folder. That one
    // asks for 1.2.5 first, and the device is at 1.2.0.
    QFile::remove(programFolder + "/b.qmf");
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 5, 0), R"({"MIN_PREV_VERS":"1.2.5"})");
    makeImage((firmwareFolder + "/min.qmf").toStdString(), version(1, 2, 5), "");
    // The same file is in both folders, so the path that gets flashed shows which folder was
    // searched first.
    makeImage((programFolder + "/min.qmf").toStdString(), version(1, 2, 5), "");
    dialogs.prompts.clear();
    // Yes agrees to install the required version first and Ok confirms its flash. The 1.5.0 image
    // itself is not flashed in this run.
    dialogs.messageAnswers = {Answer::Yes, Answer::Ok};
    checker->checkForFirmwareUpdate(false);
    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();
    EXPECT_EQ(boxes[0],
              "Firmware Update: The firmware file 'a.qmf' requires that a minimum version of 01.02.05 be "
              "installed prior to update.\n\nDo you want to install this update now?");
    EXPECT_TRUE(boxes[1].contains("to <b>01.02.05</b>.")) << boxes[1].toStdString();
    EXPECT_EQ(flashed, QStringList{programFolder + "/min.qmf"});
}

TEST_F(UpdateCheckerTest, AnAnswerGivenAfterADisconnectStillRuns)
{
    server.remove("/");
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 3, 0), "");
    // Set by hand so that the disconnect has a value to reset. Without it NotAvailable could
    // already hold, and the wait inside the box would not prove that the signal was delivered.
    checker->setFirmwareAvailability(UpdateChecker::AvailableOnline);
    // While the flash question is open the device goes away; the box's own
    // event loop delivers the queued signal.
    dialogs.whileOpen = [this](const Dialogs::RecordingResponder::Prompt &) {
        // connectDevice returns before the queued slot has run, so the callback waits in an event
        // loop until the effect is visible, as an open box would.
        connectDevice(false);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return checker->firmwareAvailability() == UpdateChecker::NotAvailable; }, Bound));
    };
    dialogs.messageAnswers = {Answer::Ok};
    QSignalSpy states(checker, &UpdateChecker::stateChanged);
    checker->checkForFirmwareUpdate(false);
    // The answer still counts, because the checker leaves the refusal to the connection and this
    // fixture's flash callback accepts in any state.
    EXPECT_EQ(flashed, QStringList{firmwareFolder + "/a.qmf"});
    // The order shows that the disconnect made the checker idle in the middle of the check, and
    // that the backup then started from there.
    ASSERT_GE(states.size(), 3);
    EXPECT_EQ(states.at(0).at(0).toInt(), UpdateChecker::CheckingFirmware);
    EXPECT_EQ(states.at(1).at(0).toInt(), UpdateChecker::Idle) << "the disconnect";
    EXPECT_EQ(states.at(2).at(0).toInt(), UpdateChecker::BackingUp);
}

TEST_F(UpdateCheckerTest, AFailedBackupAsksBeforeFlashing)
{
    // The folder has to go first, because the link below takes its name.
    ASSERT_TRUE(QDir(backupFolder).removeRecursively());
    // A folder nobody can create files in, root included.
    ASSERT_TRUE(QFile::link("/proc/self/fdinfo", backupFolder));
    server.remove("/");
    makeImage((firmwareFolder + "/a.qmf").toStdString(), version(1, 3, 0), "");

    // Ok accepts the flash and Cancel answers the warning about the failed backup. Nothing may be
    // flashed without a second consent.
    dialogs.messageAnswers = {Answer::Ok, Answer::Cancel};
    checker->checkForFirmwareUpdate(false);
    ASSERT_EQ(dialogs.messageTexts().size(), 2);
    EXPECT_TRUE(dialogs.messageTexts()[1].contains("could not be backed up"))
        << dialogs.messageTexts()[1].toStdString();
    EXPECT_TRUE(flashed.isEmpty());
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);

    // The same check again, now with consent to go on without a backup, which leads to the flash.
    dialogs.messageAnswers = {Answer::Ok, Answer::Ok};
    checker->checkForFirmwareUpdate(false);
    EXPECT_EQ(flashed, QStringList{firmwareFolder + "/a.qmf"});
}

TEST_F(UpdateCheckerTest, ManualChoices)
{
    QTemporaryDir chosen;
    // Version 1.0.0 is older than the device's 1.2.0 and still goes through, because the fixed NVM
    // mark is looked at before the versions are compared.
    const QString fixed = chosen.filePath("fixed.qmf");
    makeImage(fixed.toStdString(), version(1, 0, 0), R"({"NVM_FIXED":true})");
    const QString other = chosen.filePath("other.qmf");
    makeImage(other.toStdString(), version(1, 3, 0, 0x2a), "");
    const QString needsApp = chosen.filePath("needs-app.qmf");
    makeImage(needsApp.toStdString(), version(1, 3, 0), R"({"DSPNV_VERS":216})");

    dialogs.fileAnswers = {fixed};
    dialogs.messageAnswers = {Answer::Ok};
    checker->manualUpdate();
    // A fixed NVM image takes its own path: it has its own warning, makes no backup and returns to
    // Idle at once instead of staying in Updating.
    EXPECT_EQ(flashed, QStringList{QFileInfo(fixed).absoluteFilePath()});
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    EXPECT_TRUE(
        dialogs.messageTexts()[0].contains("The fixed NVM on the connected device is about to be flashed."));
    EXPECT_TRUE(QDir(backupFolder).entryList(QDir::Files).isEmpty());
    // The folder of the chosen file is remembered in the settings as the default for firmware
    // files.
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), QFileInfo(fixed).absolutePath());

    dialogs.prompts.clear();
    // One file for each of the two calls. Both are refused before any question, so no message
    // answers are queued.
    dialogs.fileAnswers = {other, needsApp};
    checker->manualUpdate();
    checker->manualUpdate();
    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].contains("'other.qmf' cannot be used to perform an update."))
        << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].endsWith("The firmware is incompatible with the connected device."));
    EXPECT_TRUE(boxes[1].contains("The firmware is incompatible with the current version of Tonvale DSP."));
    EXPECT_TRUE(dialogs.prompts.last().message.richText);
    // Still the one flash from the first choice.
    EXPECT_EQ(flashed.size(), 1);
}

namespace {

// A gzip stream of that many MiB of zero bytes, made here by zlib without
// ever holding them: after a full flush the compressor starts afresh, so
// every further MiB compresses to the same bytes, which are repeated; the
// trailer then carries the check and length of the whole. Empty when zlib
// does not behave so.
QByteArray gzipOfZeros(qint64 mebibytes)
{
    const QByteArray zeros(1 << 20, '\0');
    z_stream z{};
    // 15 + 16 asks zlib for the largest window and a gzip wrapper. At least 3 MiB are required
    // because three blocks are compressed to compare them, and testing this first avoids setting
    // up a stream that would not be released.
    if (mebibytes < 3 || deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    const auto deflateMiB = [&](const QByteArray &in, int flush) {
        // The bound plus a margin of 64 bytes leaves room for the flush marker, so that one call
        // of deflate takes in the whole input.
        QByteArray out(qsizetype(deflateBound(&z, uLong(in.size()))) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        z.avail_in = uInt(in.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, flush);
        out.truncate(out.size() - qsizetype(z.avail_out));
        return out;
    };
    // The first piece also contains the gzip header, so it cannot be the one that is repeated. The
    // next two are compared to prove that the output really repeats.
    QByteArray stream = deflateMiB(zeros, Z_FULL_FLUSH);
    const QByteArray block = deflateMiB(zeros, Z_FULL_FLUSH);
    const QByteArray again = deflateMiB(zeros, Z_FULL_FLUSH);
    // Holds the closing block and the 8-byte trailer. The trailer describes only the 3 MiB
    // compressed here, which is why it is replaced below.
    QByteArray end = deflateMiB(QByteArray(), Z_FINISH);
    deflateEnd(&z);
    if (block != again || end.size() < 8)
        return {};
    // Counts from 1 because the stream already holds the first MiB. For 5 MiB four blocks are
    // added.
    for (qint64 k = 1; k < mebibytes; ++k)
        stream += block;
    const uLong crcOfMiB = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(zeros.size()));
    uLong crc = crcOfMiB;
    // Works out the check value of the full length from that of a single MiB, so the zeros are
    // never held or read as a whole.
    for (qint64 k = 1; k < mebibytes; ++k)
        crc = crc32_combine(crc, crcOfMiB, zeros.size());
    // Gzip stores the length modulo 2 to the power of 32. The largest size used here, 2048 MiB, is
    // 2 to the power of 31 and still fits.
    const quint32 length = quint32(quint64(mebibytes) << 20);
    end.chop(8);
    // The trailer holds the check value and then the length, each with its lowest byte first.
    for (const quint32 value : {quint32(crc), length}) {
        for (int shift = 0; shift < 32; shift += 8)
            end += char(value >> shift);
    }
    return stream + end;
}

// The whole stream, unpacked by zlib with its check: the length, or -1.
qint64 gunzippedSize(const QByteArray &stream)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return -1;
    // One MiB of output space is reused in each round, so a large stream can be checked without
    // holding its content.
    QByteArray out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    qint64 total = 0;
    int result = Z_OK;
    // Goes on only while zlib reports progress. A stream that is cut short ends the loop with an
    // error code instead of the end mark.
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        total += out.size() - qsizetype(z.avail_out);
        // Each piece must consist of zero bytes only; anything else is turned into a data error,
        // so that the function returns -1.
        if (out.left(out.size() - qsizetype(z.avail_out)).count('\0') != out.size() - qsizetype(z.avail_out))
            result = Z_DATA_ERROR;
    }
    inflateEnd(&z);
    // The end mark shows that zlib accepted the check value and length. Bytes left over after it
    // count as a failure too.
    return result == Z_STREAM_END && z.avail_in == 0 ? total : -1;
}

} // namespace

// Only the body of a success answer is a download. The redirects follow
// their rule; every other answer from 300 to 399 stores and flashes nothing,
// whatever its body holds, and the user is told.
TEST_F(UpdateCheckerTest, OnlyASuccessAnswerIsADownload)
{
    QTemporaryDir images;
    const QByteArray served = imageBytes(images, "served.qmf", version(1, 4, 0));
    const QByteArray decoy = imageBytes(images, "decoy.qmf", version(1, 4, 0), 8192);
    server.file("/fw/image.qmf", served);
    // The other statuses, 303 among them, are expected to end the download even though they carry
    // a Location header, as offerThrough adds one to every answer.
    const QList<int> followed = {301, 302, 307, 308};
    for (int status = 300; status <= 399; ++status) {
        SCOPED_TRACE(status);
        ASSERT_NO_FATAL_FAILURE(offerThrough(status, decoy));
        if (followed.contains(status)) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !flashed.isEmpty(); }, Bound));
            EXPECT_EQ(flashed, QStringList{firmwareFolder + "/image.qmf"});
            EXPECT_TRUE(readAll(firmwareFolder + "/image.qmf") == served);
            continue;
        }
        ASSERT_TRUE(waitIdle());
        // The decoy in the answer's body is a valid and newer image, so it would be flashed if the
        // status were ignored.
        EXPECT_TRUE(flashed.isEmpty());
        EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().join(' ').toStdString();
        EXPECT_NE(checker->downloadState(), UpdateChecker::DownloadComplete);
        const QStringList boxes = dialogs.messageTexts();
        // The offer and one error message. This makes sure that the refusal is not silent.
        ASSERT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();
        EXPECT_TRUE(boxes[0].contains("is available for download.")) << boxes[0].toStdString();
    }
}

// A body whose decoding fails (far more than any image once unpacked) ends
// the download as failed, by itself and soon, whether the program refuses
// the size or Qt gives the decoding up and reports its error without ever
// finishing the reply; the good image of the same name stays.
TEST_F(UpdateCheckerTest, ADownloadWhoseDecodingFailsEndsAsFailed)
{
    // Tests the generator on a small stream first. If the stream itself were broken, the downloads
    // below would fail for the wrong reason.
    ASSERT_EQ(gunzippedSize(gzipOfZeros(5)), qint64(5) << 20) << "the stream is sound";
    QTemporaryDir images;
    const QByteArray oldImage = imageBytes(images, "old.qmf", version(1, 3, 0));
    for (const qint64 mebibytes : {qint64(512), qint64(2048)}) {
        const QByteArray bomb = gzipOfZeros(mebibytes);
        ASSERT_FALSE(bomb.isEmpty());
        // The packed body stays under 4 MiB, so its announced length gives no cause to refuse it;
        // the trouble begins only when it is unpacked.
        ASSERT_LT(bomb.size(), 4 << 20);
        // With its packed length announced, and ended by the close.
        for (const bool announced : {true, false}) {
            SCOPED_TRACE(std::to_string(mebibytes) + " MiB" + (announced ? ", announced" : ""));
            delete checker;
            checker = makeChecker();
            QFile old(firmwareFolder + "/image.qmf");
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write(oldImage);
            old.close();
            HttpResponder::Route packed;
            packed.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/octet-stream"}};
            packed.body = bomb;
            packed.contentLength = announced;
            server.route("/fw/image.qmf", packed);
            serveRelease("1.4.0", "/fw/image.qmf");
            // The flash is answered with Ok in advance, so an image wrongly accepted would show up
            // in the flash record.
            dialogs.messageAnswers = {Answer::Yes, Answer::Ok};

            checker->checkForFirmwareUpdate(false);
            // Waiting for the download to begin keeps a failure of the probes or of the release
            // request from passing as the expected one. The wait that follows is 10 seconds, below
            // the reply wait of 15, so an end brought about only by that timeout would fail the
            // test.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return checker->state() == UpdateChecker::DownloadingFirmware; }, Bound));
            // Qt's error comes after the download started.
            ASSERT_TRUE(waitIdle(10000));
            EXPECT_TRUE(flashed.isEmpty());
            EXPECT_EQ(checker->downloadState(), UpdateChecker::FileSizeError);
            EXPECT_EQ(firmwareFiles(), QStringList{"image.qmf"});
            EXPECT_TRUE(readAll(firmwareFolder + "/image.qmf") == oldImage) << "the good image is unchanged";
        }
    }
}

// Every tune backup follows one rule: a product the catalogue names gives
// its id and name, anything else the offline name; no field stays empty.
TEST(UpdateCheckerBackup, EveryBackupNameHasItsFields)
{
    const QDateTime when(QDate(2026, 12, 14), QTime(21, 5, 9));
    struct Case
    {
        uint16_t product;
        const char *name;
        const char *expected;
    };
    // Product 0 and the uncatalogued 0x7777 both give the offline name, and a name passed along
    // with product 0 is ignored. For the catalogued 0x2a the id and name are used as in the test
    // of backupFileName.
    const Case cases[] = {
        {0, "", "backup_offline_14-12-26_21-05-09.rax"},
        {0, "Test Unit", "backup_offline_14-12-26_21-05-09.rax"},
        {0x7777, "", "backup_offline_14-12-26_21-05-09.rax"},
        {0x7777, "  ", "backup_offline_14-12-26_21-05-09.rax"},
        {0x2a, "Test Unit", "backup___2a_test_unit_14-12-26_21-05-09.rax"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tuneBackupFileName(c.product, c.name, when), c.expected) << c.product << " " << c.name;
}

// The backup before a flash of a tune that names no product is named as
// the offline backup is.
TEST_F(UpdateCheckerTest, TheBackupBeforeAFlashOfAnUnnamedProductIsNamedOffline)
{
    // Changes only the tune in the model. The connected device is still 0x2019, so the image fits
    // and is flashed, while the name of the backup follows the model's product.
    model->setProduct(0x7777);
    QTemporaryDir images;
    server.file("/fw/image.qmf",
                imageBytes(images, "served.qmf", version(1, 3, 0), 4096, R"({"DSPNV_VERS":215})"));
    serveRelease("1.3.0", "/fw/image.qmf");
    dialogs.messageAnswers = {Answer::Yes, Answer::Ok};

    checker->checkForFirmwareUpdate(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !flashed.isEmpty(); }, Bound));
    const QStringList backups = QDir(backupFolder).entryList(QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    // The backup carries the current time, so the name is matched by its shape. The anchors at
    // both ends rule out an id or product name in between.
    EXPECT_TRUE(QRegularExpression(R"(^backup_offline_\d\d-\d\d-\d\d_\d\d-\d\d-\d\d\.rax$)")
                    .match(backups[0])
                    .hasMatch())
        << backups[0].toStdString();
    // Ends the update the way a restarting device does, so that the checker is idle before the
    // fixture is taken down.
    connectDevice(false);
    ASSERT_TRUE(waitIdle());
}
