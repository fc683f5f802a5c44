#pragma once

#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"
#include "model/dsp_model.h"
#include "widgets/recording_dialogs.h"

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace connecttest {

std::string readFileText(const std::string &path);

// The data folders below a home folder of the test's own: a device that
// replaces a modified tune leaves its backup there.
class OwnHome
{
public:
    OwnHome()
        : saved(qgetenv("HOME"))
    {
        qputenv("HOME", home.path().toLocal8Bit());
    }
    ~OwnHome() { qputenv("HOME", saved); }
    QString backupFolder() const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
            .filePath(QStringLiteral("backup"));
    }

private:
    QTemporaryDir home;
    QByteArray saved;
};

void writeFileText(const std::string &path, const std::string &text);

// The private part with the device transfers of the configuration file
// recorded instead of performed, and a worker body chosen by the test.
class TestConnectPrivate : public vndsp::connect::AbstractConnectPrivate
{
public:
    bool downloadConfig() override;
    void uploadConfig() override;

    using ThreadWrapper::checkRunState;

    int downloads = 0;
    int uploads = 0;
    std::function<void(TestConnectPrivate &)> body;

protected:
    void threadBody() override;
};

class TestConnect : public vndsp::connect::AbstractConnect
{
public:
    explicit TestConnect(TestConnectPrivate *d)
        : AbstractConnect(d)
    {}
};

// The receivers of the DSP request signals: a device that answers from the
// fields below and records what was asked. Connected directly, so they run
// before the emission returns.
struct DeviceStub
{
    struct Transfer
    {
        uint32_t flags;
        uint32_t presets;
        uint64_t channels;
    };

    uint32_t version = 215;
    uint32_t featureWord = 0;
    // Speaker codes the device reports for its first channels.
    std::vector<uint8_t> channelSpeakers;
    bool readOk = true;
    bool writeOk = true;
    bool paramReadOk = true;
    // false: the parameter write receiver leaves bSuccess as it found it.
    bool paramWriteAnswers = true;

    std::vector<Transfer> reads;
    std::vector<Transfer> writes;
    int paramReads = 0;
    std::vector<std::pair<int, uint32_t>> paramWrites;

    void attach(vndsp::connect::AbstractConnect *connection);
};

// A fresh DSP model and a fresh initialized connection for each test, with
// the device stub attached.
class ConnectTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Waits (bounded) until the model's curve generator is idle.
    bool settle() const;
    // Writes text as the device's configuration file, as a download would.
    void downloadIni(const std::string &text) const;
    // Replaces the connection by a new one (a new configuration folder).
    void renewConnection();

    OwnHome home;
    // Every message (the tune backup's) is answered here.
    Dialogs::RecordingResponder prompts;
    vndsp::model::DspModel *model = nullptr;
    TestConnectPrivate *d = nullptr;
    TestConnect *connection = nullptr;
    DeviceStub device;
};

} // namespace connecttest
