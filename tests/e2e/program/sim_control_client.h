#pragma once

// The test's end of the simulated device's control channel: the driver
// library inside the program listens on a local socket (simdevice_control.h);
// each request is one line and gets one line back.

#include "protocol/vnp_dsp_settings.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QString>

#include <cstring>
#include <optional>
#include <vector>

namespace vn::test {

class SimControlClient
{
public:
    bool connectTo(const QString &path)
    {
        m_socket.connectToServer(path);
        return m_socket.waitForConnected(5000);
    }

    // The reply without its "ok"; nothing when the device refused the request
    // or did not answer within the bound.
    std::optional<QByteArray> request(const QByteArray &line)
    {
        m_socket.write(line + '\n');
        if (!m_socket.waitForBytesWritten(10000))
            return std::nullopt;
        const QDeadlineTimer deadline(30000);
        while (!m_socket.canReadLine()) {
            if (deadline.hasExpired() || !m_socket.waitForReadyRead(int(deadline.remainingTime())))
                return std::nullopt;
        }
        const QByteArray reply = m_socket.readLine().trimmed();
        if (reply == "ok")
            return QByteArray();
        if (!reply.startsWith("ok "))
            return std::nullopt;
        return reply.mid(3);
    }

    bool command(const QByteArray &line) { return request(line).has_value(); }

    struct Frame
    {
        uint16_t command = 0;
        QByteArray payload;
    };

    // The MDI frames the device received from index first on; total is the
    // log's whole length, the first index of the next call.
    std::optional<std::vector<Frame>> frames(qsizetype first, qsizetype *total)
    {
        const auto reply = request("frames " + QByteArray::number(first));
        if (!reply)
            return std::nullopt;
        const QList<QByteArray> words = reply->split(' ');
        *total = words.value(0).toLongLong();
        std::vector<Frame> out;
        for (qsizetype i = 1; i < words.size(); ++i) {
            const QList<QByteArray> parts = words[i].split(':');
            out.push_back(
                {uint16_t(parts.value(0).toUInt(nullptr, 16)), QByteArray::fromHex(parts.value(1))});
        }
        return out;
    }

    // The device's settings block as it holds it now.
    std::optional<VnpDspSettings> block()
    {
        const auto reply = request("block");
        if (!reply)
            return std::nullopt;
        const QByteArray bytes = QByteArray::fromHex(*reply);
        if (bytes.size() != qsizetype(sizeof(VnpDspSettings)))
            return std::nullopt;
        VnpDspSettings settings;
        std::memcpy(&settings, bytes.constData(), sizeof settings);
        return settings;
    }

private:
    QLocalSocket m_socket;
};

} // namespace vn::test
