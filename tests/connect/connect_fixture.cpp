/*
 * Sets up a DSP model and a connection for each test and plays the device at the other end of the
 * connection's request signals. A request reaches the stub's slots, which record it, answer from
 * the stub's fields and return before the emission does. Configuration transfers are only counted;
 * a test supplies the file's text itself. The connection is deleted before the model, and the
 * model only after its generator is idle.
 */
#include "connect_fixture.h"

#include <QTest>

#include <cstring>
#include <fstream>
#include <sstream>

namespace connecttest {

using vndsp::connect::AbstractConnect;

// Binary mode keeps line endings as they are. A file that cannot be opened gives an empty string.
std::string readFileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file on return.
void writeFileText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool TestConnectPrivate::downloadConfig()
{
    ++downloads;
    return true;
}

void TestConnectPrivate::uploadConfig()
{
    ++uploads;
}

void TestConnectPrivate::threadBody()
{
    // Calling an empty std::function would throw, so without a body the worker just ends.
    if (body)
        body(*this);
}

// The slots capture this stub, so it must outlive the connection.
void DeviceStub::attach(AbstractConnect *connection)
{
    QObject::connect(
        connection, &AbstractConnect::doDspRead, connection,
        [this](VnpDspSettings *settings, bool *ok, UINT32 flags, UINT32 presets, UINT64 channels) {
            // Recorded before the answer, so refused reads count too; those leave settings and *ok
            // untouched.
            reads.push_back({flags, presets, channels});
            if (!readOk)
                return;
            // What a read of the whole block leaves: the defaults, then the
            // device's header and mapping.
            vnp_dsp_settings_init(settings);
            settings->version = version;
            std::strncpy(settings->name, "Device tune", sizeof settings->name - 1);
            settings->presetCount = 4;
            settings->currentPreset = 0;
            for (std::size_t c = 0; c < channelSpeakers.size(); ++c)
                settings->channelSpeaker[c] = channelSpeakers[c];
            *ok = true;
        },
        Qt::DirectConnection);
    QObject::connect(
        connection, &AbstractConnect::doDspWrite, connection,
        [this](VnpDspSettings *, bool *ok, UINT32 flags, UINT32 presets, UINT64 channels) {
            writes.push_back({flags, presets, channels});
            *ok = writeOk;
        },
        Qt::DirectConnection);
    QObject::connect(
        connection, &AbstractConnect::doDspParamRead, connection,
        [this](bool *ok, VNP_DSP_PARAM param, UINT32 *value) {
            ++paramReads;
            if (param == VNP_DSP_PARAM_FEATURES)
                *value = featureWord;
            *ok = paramReadOk;
        },
        Qt::DirectConnection);
    QObject::connect(
        connection, &AbstractConnect::doDspParamWrite, connection,
        [this](bool *ok, VNP_DSP_PARAM param, UINT32 value) {
            paramWrites.emplace_back(param, value);
            if (paramWriteAnswers)
                *ok = true;
        },
        Qt::DirectConnection);
}

void ConnectTest::SetUp()
{
    model = vndsp::model::DspModel::instance();
    ASSERT_TRUE(settle());
    renewConnection();
}

// The new connection needs its own attach(), while the stub's records carry over.
void ConnectTest::renewConnection()
{
    delete connection;
    d = new TestConnectPrivate;
    connection = new TestConnect(d);
    connection->initialize();
    device.attach(connection);
}

void ConnectTest::TearDown()
{
    delete connection;
    EXPECT_TRUE(settle());
    delete vndsp::model::DspModel::instance();
}

bool ConnectTest::settle() const
{
    // The deadline is already now, so each call only polls and qWaitFor keeps processing events.
    return QTest::qWaitFor([this] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); },
                           30000);
}

void ConnectTest::downloadIni(const std::string &text) const
{
    writeFileText(d->configure.fileName(), text);
}

} // namespace connecttest
