/*
 * Builds UDS requests as UdsMsgStruct values and maps vehicle numbers to diagnostic ids. The
 * start, stop and results functions go through routine(), which relies on request() for the
 * service, the length and the leading bytes. Nothing is sent here: the caller gets the finished
 * message by value.
 */
#include "busdiag/uds_routines.h"

#include <initializer_list>

namespace vndsp::masternode::uds {

namespace {
constexpr uint8_t DiagnosticSessionControl = 0x10;
constexpr uint8_t RoutineControl = 0x31;
constexpr uint8_t StartRoutine = 0x01;
constexpr uint8_t StopRoutine = 0x02;
constexpr uint8_t RequestResults = 0x03;
constexpr uint16_t ChannelOutputRoutine = 0xF001;
constexpr uint16_t GpioRoutine = 0xF002;
constexpr uint16_t FrequencySpectrumRoutine = 0xF003;
constexpr uint8_t ExtendedSession = 0x02;

// The service id has its own field, so length counts only the data bytes. The list must fit in
// msg.data, as the copy goes by the list's size alone.
UdsMsgStruct request(uint8_t service, std::initializer_list<uint8_t> data)
{
    UdsMsgStruct msg{};
    msg.serviceId = service;
    msg.length = uint16_t(data.size());
    uint8_t *out = msg.data;
    for (uint8_t byte : data)
        *out++ = byte;
    return msg;
}

// For 0xF001 this gives 0xF0, and low() gives 0x01.
uint8_t high(uint16_t value)
{
    return uint8_t(value >> 8);
}

uint8_t low(uint16_t value)
{
    return uint8_t(value);
}

// Sub-function, routine identifier, then the routine's options.
UdsMsgStruct routine(uint8_t subFunction, uint16_t id, std::initializer_list<uint8_t> options)
{
    UdsMsgStruct msg = request(RoutineControl, {subFunction, high(id), low(id)});
    // length is 3 at this point, so the options start at data[3] and length grows with each.
    // channelOutputStart(0x08, 1000, 50) ends up as 01 F0 01 08 03 E8 32 with length 7.
    for (uint8_t byte : options)
        msg.data[msg.length++] = byte;
    return msg;
}
} // namespace

UdsMsgStruct diagnosticSessionRequest()
{
    return request(DiagnosticSessionControl, {ExtendedSession});
}

UdsMsgStruct channelOutputStart(uint8_t channelMask, uint16_t frequency, uint8_t amplitude)
{
    return routine(StartRoutine, ChannelOutputRoutine,
                   {channelMask, high(frequency), low(frequency), amplitude});
}

UdsMsgStruct channelOutputStop()
{
    return routine(StopRoutine, ChannelOutputRoutine, {});
}

UdsMsgStruct gpioStart(uint16_t gpioMask, uint16_t outputValueMask)
{
    return routine(StartRoutine, GpioRoutine,
                   {high(gpioMask), low(gpioMask), high(outputValueMask), low(outputValueMask)});
}

UdsMsgStruct gpioStop()
{
    return routine(StopRoutine, GpioRoutine, {});
}

UdsMsgStruct frequencySpectrumStart(uint8_t source)
{
    return routine(StartRoutine, FrequencySpectrumRoutine, {source});
}

UdsMsgStruct frequencySpectrumResults(uint8_t source)
{
    return routine(RequestResults, FrequencySpectrumRoutine, {source});
}

// Several vehicles share an id, so an id does not lead back to one vehicle. Numbers without a
// case, such as 8 and 10, give 0.
uint8_t diagnosticInstanceId(int vehicle)
{
    switch (vehicle) {
    case 0:
    case 3:
        return 0x08;
    case 1:
    case 6:
    case 9:
        return 0x37;
    case 2:
    case 13:
        return 0x0A;
    case 4:
        return 0x86;
    case 5:
        return 0x52;
    case 7:
    case 11:
        return 0x90;
    case 12:
        return 0x47;
    case 14:
        return 0x02;
    case 15:
        return 0x6D;
    default:
        return 0;
    }
}

} // namespace vndsp::masternode::uds
