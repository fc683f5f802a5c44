#pragma once

// What the parts of the ZMODEM engine share: the protocol's bytes and
// header encodings, the frame coding both sides send with and the parser
// checks with (zmodem_frames.cpp), the sender (zmodem_sender.cpp) and the
// receiver (zmodem_receiver.cpp). The parser and the engine's calls are in
// zmodem.cpp.

#include "protocol/zmodem.h"

#include <array>
#include <cstdint>

namespace zmodem_detail {

constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF_HIGH = 0x8A;

// Header encodings.
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
constexpr uint8_t ZBINR32 = 'D'; // read like ZBIN

// Subpacket ends and the two escaped rubouts.
constexpr uint8_t ZCRCE = 'h'; // frame ends, no answer wanted
constexpr uint8_t ZCRCG = 'i'; // more data follows, no answer wanted
constexpr uint8_t ZCRCQ = 'j'; // more data follows, ZACK wanted
constexpr uint8_t ZCRCW = 'k'; // frame ends, ZACK wanted
constexpr uint8_t ZRUB0 = 'l'; // 0x7F
constexpr uint8_t ZRUB1 = 'm'; // 0xFF

// ZRINIT capabilities (ZF0, header byte 3).
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint32_t RECEIVE_BUFFER = 0x2800;

constexpr int32_t CANCEL_RUN = 5;

enum ParserState : int32_t {
    WaitPad,
    Pad,
    Encoding,
    Header,
    HexCr,
    HexLf,
    Data,
    DataCheck,
};

// What the subpackets of the frame being read are for.
enum DataUse : int32_t {
    Skip,
    SkipWhileSending,
    FileInfo,
    Write,
};

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n << 8;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        }
        table[n] = uint16_t(c);
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> crc16Table = makeCrc16Table();

inline uint16_t crc16Byte(uint16_t crc, uint8_t b)
{
    return uint16_t((crc << 8) ^ crc16Table[(crc >> 8) ^ b]);
}

void zlog(ZmodemEngine *e, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Reports one event; false when the owner ended the transfer meanwhile, so
// that the caller touches nothing more.
bool emit(ZmodemEngine *e, int32_t kind, int32_t value);
void sendRaw(ZmodemEngine *e, const uint8_t *bytes, int32_t length, int32_t dataFlag);
void sendAbort(ZmodemEngine *e);

void positionBytes(uint32_t position, uint8_t data[4]);
uint32_t positionOf(const uint8_t data[4]);

void sendHexHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4]);
void sendHexPosition(ZmodemEngine *e, uint8_t type, uint32_t position);
// In the check the receiver asked for: CRC-32 or CRC-16.
void sendBinaryHeader(ZmodemEngine *e, uint8_t type, uint32_t position);
void sendSubpacket(ZmodemEngine *e, const uint8_t *data, int32_t length, uint8_t end);

// Closes the open file. A received file that was not kept is incomplete:
// its temporary file goes, and whatever stood under the target name stays.
void closeFile(ZmodemEngine *e);
void resetParser(ZmodemParser &p);
// A transfer that failed: its file is closed (one being received goes), the
// timer stops and nothing more is read, so that whatever the line still
// brings finds nothing to act on until the owner resets the engine.
void endTransfer(ZmodemEngine *e);

// The sender.
void sendRqinit(ZmodemEngine *e);
void senderHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4]);
// Repeats what went unanswered, and a resend whose gap has passed.
void senderTick(ZmodemEngine *e, int32_t elapsedMs);
// The shortest wait before a resend is repeated for a further request.
int32_t resendGap(const ZmodemEngine *e);

// The receiver.
void sendRinit(ZmodemEngine *e);
// Something moved the receive on: its timer starts over.
void heard(ZmodemEngine *e);
// Asks for the data from the offset, and passes over what the sender had
// already sent until that data comes.
void requestPosition(ZmodemEngine *e);
void receiverHeader(ZmodemEngine *e, uint8_t type, const uint8_t data[4]);
// The ZFILE subpacket: the offer of a file.
void fileInfo(ZmodemEngine *e, uint8_t *data, int32_t length);
void writeData(ZmodemEngine *e, const uint8_t *data, int32_t length, uint8_t end);
// Repeats the receiver's last request after silence, then gives up.
void receiverTick(ZmodemEngine *e, int32_t elapsedMs);

} // namespace zmodem_detail
