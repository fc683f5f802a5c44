#pragma once

#include <QtGlobal>

namespace vndsp::connect {

// What became of a send to a bus: queued for the device, or refused and why.
enum class SendResult { Queued, NoDevice, QueueFull };

// What a user is told of a send refused for want of a device, wherever the
// send came from (a form, a script).
inline constexpr char NoDeviceSendText[] =
    QT_TRANSLATE_NOOP("QVnpBusEndpoint", "No device is connected: the message was not sent.");
// ... and of a send refused because the bus's transmit queue is full: the
// device takes messages slower than they were sent.
inline constexpr char QueueFullSendText[] =
    QT_TRANSLATE_NOOP("QVnpBusEndpoint", "The bus's transmit queue is full: the message was not sent. "
                                         "The device has not yet taken the messages sent before.");

} // namespace vndsp::connect
