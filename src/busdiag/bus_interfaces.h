#pragma once

#include "connect/bus_event_data.h"
#include "protocol/vnp_bus_records.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

// The readable side of the four buses: the one-line texts the bus log shows
// for a message or an event, and the amplifier level messages the level test
// form sends. Everything is static and reads only its arguments, so any
// thread may call it; the classes exist to group the operations per bus.
class PhysicalInterface : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
};

class A2bInterface : public PhysicalInterface
{
    Q_OBJECT
public:
    using PhysicalInterface::PhysicalInterface;

    // "Master.AudioAmplifier.Bass.Set 0C" and the like.
    static QString messageText(const A2bMsgStruct &msg);
    static QString eventText(A2bEventType kind, const QVnpA2bEventData &data);

    // Audio amplifier settings addressed to node 0; the caller sets the node.
    static std::unique_ptr<A2bMsgStruct> volumeMessage(uint8_t value);
    static std::unique_ptr<A2bMsgStruct> bassMessage(uint8_t value);
    static std::unique_ptr<A2bMsgStruct> trebleMessage(uint8_t value);
    static std::unique_ptr<A2bMsgStruct> midMessage(uint8_t value);
    static std::unique_ptr<A2bMsgStruct> balanceMessage(uint8_t value);
    static std::unique_ptr<A2bMsgStruct> fadeMessage(uint8_t value);
    static std::unique_ptr<A2bMsgStruct> subGainMessage(uint8_t value);
};

class MostInterface : public PhysicalInterface
{
    Q_OBJECT
public:
    using PhysicalInterface::PhysicalInterface;

    // "AudioAmplifier.InstId=1.Bass.SetGet.1E" and the like.
    static QString messageText(const MostMsgStruct &msg);
    static QString eventText(MostEventType kind, const QVnpMostEventData &data);
    // The block's name, or a dot and its number in three hex digits.
    static QString fblockName(uint16_t fblockId, bool trailingDot);

    // SetGet messages to the amplifier at 0x0401, instance 1. MOST has no mid.
    static std::unique_ptr<MostMsgStruct> ampVolumeMessage(uint8_t value);
    static std::unique_ptr<MostMsgStruct> bassMessage(uint8_t value);
    static std::unique_ptr<MostMsgStruct> trebleMessage(uint8_t value);
    static std::unique_ptr<MostMsgStruct> balanceMessage(uint8_t value);
    static std::unique_ptr<MostMsgStruct> fadeMessage(uint8_t value);
    static std::unique_ptr<MostMsgStruct> subwooferGainMessage(uint8_t value);
};

class UdsInterface : public PhysicalInterface
{
    Q_OBJECT
public:
    using PhysicalInterface::PhysicalInterface;

    // "ReadDid.Response F1 90"; a negative response names the refused
    // service and the reason.
    static QString messageText(const UdsMsgStruct &msg);
    // Empty for services the log does not name.
    static QString serviceText(uint8_t serviceId);
    static QString negativeResponseText(uint8_t code);
};

// CAN frames have no decoded text.
class CanInterface : public PhysicalInterface
{
    Q_OBJECT
public:
    using PhysicalInterface::PhysicalInterface;
};
