#include "connect/bus_endpoints.h"

namespace vndsp::connect {

QVnpBusEndpoint::QVnpBusEndpoint(QObject *parent)
    : QObject(parent)
{}

void QVnpBusEndpoint::setVnp(vn::Vnp *vnp)
{
    m_vnp = vnp;
}

vn::Vnp *QVnpBusEndpoint::vnp() const
{
    return m_vnp;
}

} // namespace vndsp::connect

namespace vn {

QVnpDebugDevice::QVnpDebugDevice(QObject *parent)
    : QIODevice(parent)
{}

void QVnpDebugDevice::setVnp(Vnp *vnp)
{
    m_vnp = vnp;
}

Vnp *QVnpDebugDevice::vnp() const
{
    return m_vnp;
}

// The channel's text arrives with the bus diagnostics; until then there is
// nothing to read and nothing is taken.
qint64 QVnpDebugDevice::readData(char *, qint64)
{
    return 0;
}

qint64 QVnpDebugDevice::writeData(const char *, qint64)
{
    return -1;
}

} // namespace vn
