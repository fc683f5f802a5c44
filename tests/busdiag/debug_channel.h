#pragma once

// A debug text channel for the console tests: bytes fed on any thread are
// kept until read and announced with readyRead on the feeding thread, as the
// device's debug channel does; bytes written are recorded one write each.

#include <QByteArray>
#include <QIODevice>
#include <QList>

#include <mutex>

class DebugChannel : public QIODevice
{
public:
    DebugChannel() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    void feed(const QByteArray &bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_incoming += bytes;
        }
        emit readyRead();
    }

    QList<QByteArray> writes() const
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        std::lock_guard lock(m_mutex);
        return m_incoming.size();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        std::lock_guard lock(m_mutex);
        const qint64 count = std::min<qint64>(maxSize, m_incoming.size());
        std::copy_n(m_incoming.constData(), count, data);
        m_incoming.remove(0, count);
        return count;
    }
    qint64 writeData(const char *data, qint64 maxSize) override
    {
        std::lock_guard lock(m_mutex);
        m_writes.append(QByteArray(data, maxSize));
        return maxSize;
    }

private:
    mutable std::mutex m_mutex;
    QByteArray m_incoming;
    QList<QByteArray> m_writes;
};
