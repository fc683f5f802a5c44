/*
 * Plays the device side of the DSP commands: a request's payload is decoded, applied to or read
 * from one VnpDspSettings block, and answered with reply frames. SimDsp::handle() sorts out
 * foreign commands and builds an Exchange for the request, whose run() picks a getter or setter;
 * these pull fields through Reader in wire order and build the answer with Writer. Failed reads
 * and refusals are collected as flags, and run() turns either into one error reply at the end. The
 * block's version decides field widths and layouts, so a change to one form has to be made in the
 * getter and the setter.
 */
#include "sim_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace vn::test {

namespace {

// Sub-commands of 0x704 / 0x714.
enum AppSub : uint8_t {
    // The number is the first payload byte and is echoed first in the reply. AppVersion can be
    // read but not set: setApp() refuses it.
    AppVersion = 0,
    AppName = 1,
    AppChannel = 2,
    AppFilter = 3,
    AppPoints = 5,
    AppMasterPoints = 6,
    AppInputGain = 7,
    AppInputDelay = 8,
};

// Features of 0x707 / 0x70F.
enum Feature : uint8_t {
    FeatureAnc = 0,
    FeatureIr = 1,
    FeatureUpmix = 2,
    FeatureTimeAlign = 3,
};

// An error reply has this command and two 16-bit values, the reason and the command refused: for a
// request 0x704 the payload is 00 01 07 04.
constexpr uint16_t kErrorCommand = 0xFFF;
constexpr uint16_t kErrorRefused = 1;

// Big-endian payload reader; any read past the end marks the request bad.
class Reader
{
public:
    explicit Reader(const std::vector<uint8_t> &bytes)
        : m_bytes(bytes)
    {}

    // Sticky: nothing sets it back after a failed read, so a run of reads can be checked once,
    // after the last.
    bool ok() const { return m_ok; }
    size_t remaining() const { return m_bytes.size() - m_pos; }

    // Most significant byte first: 01 2C gives 300. A short read returns 0 and skips to the end,
    // so that later reads fail too and loops on remaining() stop.
    uint64_t be(size_t count)
    {
        if (remaining() < count) {
            m_ok = false;
            m_pos = m_bytes.size();
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i)
            value = value << 8 | m_bytes[m_pos++];
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(be(1)); }
    uint16_t u16() { return static_cast<uint16_t>(be(2)); }
    uint32_t u32() { return static_cast<uint32_t>(be(4)); }
    uint64_t u64() { return be(8); }
    float f32()
    {
        const uint32_t bits = u32();
        float f;
        // Copies the bits, as a cast of the pointer would break the aliasing rules.
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    double f64()
    {
        const uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    double half() { return simHalfToDouble(u16()); }
    // Reads up to a zero byte, which is consumed but not returned. Text that ends without one
    // marks the request bad, yet is still returned, so the caller must check ok().
    std::string string()
    {
        std::string text;
        while (remaining() > 0) {
            const uint8_t c = m_bytes[m_pos++];
            if (c == 0)
                return text;
            text.push_back(static_cast<char>(c));
        }
        m_ok = false;
        return text;
    }

private:
    // A reference: the vector must outlive the reader. For Exchange it is the payload of the
    // request that handle() was given.
    const std::vector<uint8_t> &m_bytes;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Big-endian payload builder, the counterpart of Reader. The puts return the writer so that fields
// chain in wire order; take() moves the bytes out and so ends its use.
class Writer
{
public:
    Writer &be(uint64_t value, size_t count)
    {
        // The test comes before the decrement, so the unsigned index ends its last pass at 0: for
        // count 2 the shifts are 8 and 0. Bits above count bytes are dropped.
        for (size_t i = count; i-- > 0;)
            m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    Writer &u8(uint8_t v) { return be(v, 1); }
    Writer &u16(uint16_t v) { return be(v, 2); }
    Writer &u32(uint32_t v) { return be(v, 4); }
    Writer &u64(uint64_t v) { return be(v, 8); }
    Writer &f32(float f)
    {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return u32(bits);
    }
    Writer &f64(double d)
    {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return u64(bits);
    }
    Writer &half(double d) { return u16(simHalfFromDouble(d)); }
    Writer &string(const char *text)
    {
        for (; *text; ++text)
            m_bytes.push_back(static_cast<uint8_t>(*text));
        m_bytes.push_back(0);
        return *this;
    }
    std::vector<uint8_t> take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

// What one request asks of the block, in the device's wire forms.
class Exchange
{
public:
    // Holds references to the block, the request and the replies, and a read position that is not
    // rewound: one object serves one request, within the call that made it.
    Exchange(VnpDspSettings &block, const SimMdiFrame &request, std::vector<SimMdiFrame> &replies)
        : b(block)
        , in(request.payload)
        , m_request(request)
        , m_replies(replies)
        // A version of 300 or more speaks the wide forms of version 0.
        , v(block.version >= 300 ? 0 : block.version)
        , presets(block.presetCount != 0)
    {}

    void run()
    {
        switch (m_request.command) {
        case CmdDspGetChannel:
            getChannel();
            break;
        case CmdDspSetChannel:
            setChannel();
            break;
        case CmdDspGetMap:
            getMap();
            break;
        case CmdDspSetMap:
            setMap();
            break;
        case CmdDspSetCurve:
            setCurve();
            break;
        case CmdDspGetSource:
            send(CmdDspGetSource, Writer().u8(b.sourceSelect));
            break;
        case CmdDspSetSource:
            b.sourceSelect = in.u8();
            send(CmdDspSetSource, Writer());
            break;
        case CmdDspGetApp:
            getApp();
            break;
        case CmdDspSetApp:
            setApp();
            break;
        case CmdDspGetHeadunit:
            getHeadunit();
            break;
        case CmdDspSetHeadunit:
            setHeadunit();
            break;
        case CmdDspGetFeature:
            getFeature();
            break;
        case CmdDspSetFeature:
            setFeature();
            break;
        case CmdDspSetBiquads:
            setBiquads();
            break;
        case CmdDspPresets:
            presetRequest();
            break;
        default:
            break;
        }
        // Judged after the handler, whichever way it left: a handler may simply return on a failed
        // read. A reply may be queued by then, as setSource without its byte does, so the list is
        // emptied before the error goes in.
        if (!in.ok() || m_refused) {
            m_replies.clear();
            m_replies.push_back({kErrorCommand, Writer().u16(kErrorRefused).u16(m_request.command).take()});
        }
    }

private:
    VnpDspSettings &b;
    Reader in;
    const SimMdiFrame &m_request;
    std::vector<SimMdiFrame> &m_replies;
    // Decides the wire form and can differ from the block's version: 300 gives 0 here and takes
    // each branch for v < 200. A test for one real version, such as 100, looks at b.version.
    const uint32_t v;
    const bool presets;
    bool m_refused = false;

    void send(uint16_t command, Writer &payload) { m_replies.push_back({command, payload.take()}); }
    // For a bare Writer() without chained puts. The named parameter is an lvalue, so this calls
    // the overload above and not itself.
    void send(uint16_t command, Writer &&payload) { send(command, payload); }
    // Sets the flag and no more; the handler has to leave by itself. Being void, it can be used as
    // "return refuse()".
    void refuse() { m_refused = true; }

    // Capped, so that a presetCount set above VNP_DSP_MAX_PRESETS does not admit further indexes.
    int presetLimit() const { return std::min<int>(b.presetCount, VNP_DSP_MAX_PRESETS); }

    // The preset byte when the device has presets, else preset 0; -1 for a
    // preset it does not have.
    int preset() { return presets ? presetIndex(in.u8()) : 0; }
    int presetIndex(uint8_t p) const
    {
        if (p < presetLimit())
            return p;
        // Without presets the limit is 0, so byte 0 gets here and is accepted as the one record.
        // With presets whatever gets here is out of range and gives -1.
        return !presets && p == 0 ? 0 : -1;
    }
    // The record a feature message concerns: its preset byte (with presets,
    // from version 209), otherwise the current preset's.
    int featurePreset()
    {
        if (presets && v >= 209)
            return presetIndex(in.u8());
        // No byte is consumed in this case, so the feature's fields follow the feature byte
        // directly. A current preset out of range falls back to record 0.
        return b.currentPreset < VNP_DSP_MAX_PRESETS ? b.currentPreset : 0;
    }
    // 1-based on the wire; 0 is the master. -1 for a channel the device lacks.
    int channel(uint8_t wire) const
    {
        const int count = std::min<int>(b.channelCount, VNP_DSP_MAX_CHANNELS);
        // With 8 channels, 1 to 8 give 0 to 7, while 0 and 9 give -1. A caller that accepts the
        // master has to test for 0 before it calls this.
        return wire >= 1 && wire <= count ? wire - 1 : -1;
    }
    void putPresetByte(Writer &w, int p) const
    {
        if (presets)
            w.u8(static_cast<uint8_t>(p));
    }

    // Below 202 the high byte alone travels: 0x1234 goes out as 12, and getGain() would read that
    // back as 0x1200.
    void putGain(Writer &w, uint16_t gain) const
    {
        if (v < 202)
            w.u8(static_cast<uint8_t>(gain >> 8));
        else
            w.u16(gain);
    }
    uint16_t getGain() { return v < 202 ? static_cast<uint16_t>(in.u8() << 8) : in.u16(); }

    void putPoints(Writer &w, const VnpDspEqPoint *points, int32_t count) const
    {
        // The count comes from the block, which a test can fill; the clamp keeps the loop inside
        // the point limit.
        count = std::clamp(count, 0, VNP_DSP_MAX_POINTS);
        for (int i = 0; i < count; ++i) {
            const VnpDspEqPoint &pt = points[i];
            if (v < 200) {
                w.u8(static_cast<uint8_t>(i))
                    .f64(pt.frequency)
                    .f64(pt.magnitude)
                    .f64(pt.qLeft)
                    .f64(pt.qRight);
                continue;
            }
            w.f32(static_cast<float>(pt.frequency)).half(pt.magnitude).half(pt.qLeft).half(pt.qRight);
            if (v >= 213)
                w.u8(pt.type);
        }
    }
    void getPoints(VnpDspEqPoint *points, int32_t *count)
    {
        // Bytes of one point: an index and four doubles are 1 + 4 x 8 = 33, a float and three
        // halves 4 + 3 x 2 = 10, and the type byte makes 11. It has to agree with the reads below
        // and with putPoints().
        const size_t size = v < 200 ? 33 : v >= 213 ? 11 : 10;
        int n = 0;
        // The wire carries no count, so whole points are taken while they last: 20 bytes at
        // version 212 are two points. An empty rest gives count 0, which clears the list.
        while (in.remaining() >= size) {
            VnpDspEqPoint pt{};
            if (v < 200) {
                // The point's own index is skipped; points are stored in the order they arrive.
                in.u8();
                pt.frequency = in.f64();
                pt.magnitude = in.f64();
                pt.qLeft = in.f64();
                pt.qRight = in.f64();
            } else {
                pt.frequency = in.f32();
                pt.magnitude = in.half();
                pt.qLeft = in.half();
                pt.qRight = in.half();
                if (v >= 213)
                    pt.type = in.u8();
            }
            // Points beyond the limit are still read, but dropped.
            if (n < VNP_DSP_MAX_POINTS)
                points[n++] = pt;
        }
        *count = n;
    }

    void getChannel()
    {
        const int p = preset();
        const uint8_t wire = in.u8();
        if (p < 0 || !in.ok())
            return refuse();
        Writer w;
        putPresetByte(w, p);
        w.u8(wire);
        if (wire == 0) {
            putGain(w, b.presets[p].masterGain);
            // Seven filler bytes stand where a channel has its own fields, so the master's reply
            // keeps the length of the old channel form.
            if (v < 200)
                w.u8(0).u8(0).u8(0).u16(0).u16(0);
            // Four input gains follow, high byte only. The order 2, 5, 3, 4 is the wire order and
            // has to match setChannel().
            if (b.version == 100) {
                for (const int input : {2, 5, 3, 4})
                    w.u8(static_cast<uint8_t>(b.inputGain[input][p] >> 8));
            }
            return send(CmdDspGetChannel, w);
        }
        const int c = channel(wire);
        if (c < 0)
            return refuse();
        const VnpDspChannel &ch = b.channels[c][p];
        putGain(w, ch.gain);
        // Options 0x09 go out as 1 and 1 at version 208, and as 1 and 9 at version 210. From 214
        // the first byte is mixOption and bit 0x8 shows in the options alone.
        w.u8(v < 214 ? (ch.channelOptions & 0x8 ? 1 : 0) : ch.mixOption);
        w.u8(v < 209 ? ch.channelOptions & 0x1 : ch.channelOptions);
        w.u8(ch.mute).u16(ch.testTone).u16(ch.delay);
        if (v >= 206)
            w.u32(static_cast<uint32_t>(ch.limit));
        send(CmdDspGetChannel, w);
    }

    void setChannel()
    {
        const int p = preset();
        const uint8_t wire = in.u8();
        if (p < 0 || !in.ok())
            return refuse();
        if (wire == 0) {
            b.presets[p].masterGain = getGain();
            if (b.version == 100) {
                // Skips 1 + 2 + 1 + 1 + 2 + 1 = 8 bytes, the widths of the channel fields from a
                // to testToneOption below, to reach the input gains. The comma operator keeps the
                // reads in order.
                in.u8(), in.u16(), in.u8(), in.u8(), in.u16(), in.u8();
                for (const int input : {2, 5, 3, 4})
                    b.inputGain[input][p] = static_cast<uint16_t>(in.u8() << 8);
            }
            return send(CmdDspSetChannel, Writer());
        }
        const int c = channel(wire);
        if (c < 0)
            return refuse();
        // Changed in a copy, so that a request cut short leaves the stored channel as it was. The
        // wire order here is not that of getChannel(): the delay comes between the two flag bytes.
        VnpDspChannel ch = b.channels[c][p];
        ch.gain = getGain();
        const uint8_t a = in.u8();
        ch.delay = in.u16();
        const uint8_t options = in.u8();
        ch.mute = in.u8();
        ch.testTone = in.u16();
        ch.testToneOption = in.u8();
        if (v >= 206)
            ch.limit = static_cast<int32_t>(in.u32());
        if (v >= 214) {
            ch.mixOption = a;
            ch.channelOptions = options;
        } else {
            // Phase inversion travels in its own byte; below 209 the options
            // are a yes/no value.
            const uint8_t base = v < 209 ? (options ? 1 : 0) : (options & ~0x8);
            // At version 210, options 0x09 with a = 0 store 0x01, as the a byte overrules bit 0x8.
            // At version 208, options 5 with a = 1 store 0x09.
            ch.channelOptions = static_cast<uint8_t>(base | (a ? 0x8 : 0));
        }
        // No refuse() needed: run() sees the failed read and sends the error.
        if (!in.ok())
            return;
        b.channels[c][p] = ch;
        send(CmdDspSetChannel, Writer());
    }

    void getMap()
    {
        const int p = preset();
        if (p < 0 || !in.ok())
            return refuse();
        Writer w;
        putPresetByte(w, p);
        // One entry for each channel and no count: eight channels take 8 bytes below 205 and 64
        // from there on.
        for (int i = 0; i < std::min<int>(b.channelCount, VNP_DSP_MAX_CHANNELS); ++i) {
            if (v < 205)
                w.u8(static_cast<uint8_t>(b.channelMap[i]));
            else
                w.u64(b.channelMap[i]);
        }
        send(CmdDspGetMap, w);
    }

    void setMap()
    {
        // The preset byte has to be consumed and valid, but selects nothing: the map is shared by
        // all presets.
        if (preset() < 0 || !in.ok())
            return refuse();
        const size_t size = v < 205 ? 1 : 8;
        // A short payload is accepted and leaves the remaining entries as they were. The size test
        // comes before the read, since a failed read would turn the whole request into an error.
        for (int i = 0; i < std::min<int>(b.channelCount, VNP_DSP_MAX_CHANNELS) && in.remaining() >= size;
             ++i)
            b.channelMap[i] = in.be(size);
        send(CmdDspSetMap, Writer());
    }

    void setCurve()
    {
        const int p = preset();
        const uint8_t wire = in.u8();
        if (p < 0 || !in.ok())
            return refuse();
        int16_t *bins = nullptr;
        if (wire == 0) {
            bins = b.presets[p].masterBins;
        } else if (const int c = channel(wire); c >= 0) {
            bins = b.channels[c][p].bins;
        } else {
            return refuse();
        }
        // Starts from the stored bins and is copied back after the last successful read, so a
        // request cut short changes nothing.
        int16_t values[VNP_DSP_BIN_COUNT];
        std::memcpy(values, bins, sizeof values);
        for (int i = 0; i < VNP_DSP_BIN_COUNT; ++i) {
            if (v >= 207)
                values[i] = static_cast<int16_t>(in.u16());
            else
                vnp_dsp_bin_bytes(values)[i] = in.u8();
        }
        if (!in.ok())
            return;
        std::memcpy(bins, values, sizeof values);
        send(CmdDspSetCurve, Writer());
    }

    void getApp()
    {
        const uint8_t sub = in.u8();
        if (!in.ok())
            return;
        // Version and name are answered before the preset byte is read, so neither request carries
        // one.
        if (sub == AppVersion)
            return send(CmdDspGetApp, Writer().u8(sub).u32(b.version));
        if (sub == AppName) {
            // Writer::string() runs to a zero byte, and a name that fills the block's array has
            // none. The copy gets one without touching the block.
            char name[VNP_DSP_NAME_SIZE];
            std::memcpy(name, b.name, sizeof name);
            name[VNP_DSP_NAME_SIZE - 1] = 0;
            return send(CmdDspGetApp, Writer().u8(sub).string(name));
        }
        const int p = preset();
        if (p < 0 || !in.ok())
            return refuse();
        Writer w;
        w.u8(sub);
        putPresetByte(w, p);
        switch (sub) {
        case AppChannel:
        case AppFilter:
        case AppPoints: {
            const uint8_t wire = in.u8();
            const int c = channel(wire);
            if (c < 0)
                return refuse();
            const VnpDspChannel &ch = b.channels[c][p];
            w.u8(wire);
            if (sub == AppChannel) {
                // The speaker belongs to the channel across all presets, whereas the links belong
                // to the channel's record in this preset.
                w.u8(b.channelSpeaker[c]);
                if (v < 200)
                    w.u8(0);
                w.u8(ch.links);
            } else if (sub == AppFilter) {
                w.u8(ch.filterType).u8(ch.filterDesign);
                if (v < 200)
                    w.f64(ch.loP).f64(ch.hiP).f64(ch.loPSlope).f64(ch.hiPSlope);
                else
                    w.u16(ch.loP).u16(ch.hiP).u8(ch.loPSlope).u8(ch.hiPSlope);
            } else {
                putPoints(w, ch.points, ch.pointCount);
            }
            break;
        }
        // Below 200 a double precedes the points; setApp() skips one in the same place.
        case AppMasterPoints:
            if (v < 200)
                w.f64(0.0);
            putPoints(w, b.presets[p].masterPoints, b.presets[p].masterPointCount);
            break;
        case AppInputGain:
            // Inputs 1 to 64 from version 204, 0 to 7 before: 128 bytes at 204, 16 at 203, and 8
            // at 201, where a gain is one byte.
            for (int input = v >= 204 ? 1 : 0; input <= (v >= 204 ? 64 : 7); ++input)
                putGain(w, b.inputGain[input][p]);
            break;
        case AppInputDelay:
            w.u16(b.inputDelay[p]);
            break;
        default:
            return refuse();
        }
        send(CmdDspGetApp, w);
    }

    void setApp()
    {
        const uint8_t sub = in.u8();
        if (!in.ok())
            return;
        if (sub == AppName) {
            const std::string name = in.string();
            if (!in.ok())
                return;
            std::memset(b.name, 0, sizeof b.name);
            // A longer name is cut, not refused. Copying one byte less than the size leaves the
            // last zero of the memset as the terminator.
            std::memcpy(b.name, name.data(), std::min<size_t>(name.size(), VNP_DSP_NAME_SIZE - 1));
            return send(CmdDspSetApp, Writer().u8(sub));
        }
        // Input gains and delay always carry the preset byte.
        const bool always = sub == AppInputGain || sub == AppInputDelay;
        const int p = always ? presetIndex(in.u8()) : preset();
        if (p < 0 || !in.ok())
            return refuse();
        switch (sub) {
        case AppChannel:
        case AppFilter:
        case AppPoints: {
            const int c = channel(in.u8());
            if (c < 0 || !in.ok())
                return refuse();
            VnpDspChannel &ch = b.channels[c][p];
            if (sub == AppChannel) {
                // Both bytes are read before either is stored, so that speaker and links change
                // together or not at all.
                const uint8_t speaker = in.u8();
                if (v < 200)
                    in.u8();
                const uint8_t links = in.u8();
                if (!in.ok())
                    return;
                b.channelSpeaker[c] = speaker;
                ch.links = links;
            } else if (sub == AppFilter) {
                // Collected in a copy and stored after the last read has succeeded; otherwise a
                // short request would leave a filter half changed.
                VnpDspChannel next = ch;
                next.filterType = in.u8();
                next.filterDesign = in.u8();
                if (v < 200) {
                    next.loP = static_cast<uint16_t>(in.f64());
                    next.hiP = static_cast<uint16_t>(in.f64());
                    next.loPSlope = static_cast<uint8_t>(in.f64());
                    next.hiPSlope = static_cast<uint8_t>(in.f64());
                } else {
                    next.loP = in.u16();
                    next.hiP = in.u16();
                    next.loPSlope = in.u8();
                    next.hiPSlope = in.u8();
                }
                // These two versions append the coefficients of section 0 to the filter, all of B
                // before A. Other versions send sections through setBiquads().
                if (v == 201 || v == 202) {
                    for (float &coefficient : next.biquadB[0])
                        coefficient = in.f32();
                    for (float &coefficient : next.biquadA[0])
                        coefficient = in.f32();
                }
                if (!in.ok())
                    return;
                ch = next;
            } else {
                // Replaces the whole list: a request without points empties it.
                getPoints(ch.points, &ch.pointCount);
            }
            break;
        }
        case AppMasterPoints:
            if (v < 200)
                in.f64();
            getPoints(b.presets[p].masterPoints, &b.presets[p].masterPointCount);
            break;
        case AppInputGain:
            for (int input = v >= 204 ? 1 : 0; input <= (v >= 204 ? 64 : 7); ++input) {
                const uint16_t gain = getGain();
                if (in.ok())
                    b.inputGain[input][p] = gain;
            }
            break;
        case AppInputDelay:
            b.inputDelay[p] = in.u16();
            break;
        default:
            return refuse();
        }
        if (in.ok())
            send(CmdDspSetApp, Writer().u8(sub));
    }

    void getHeadunit()
    {
        const uint8_t index = in.u8();
        // Null stands for an index without a control and has to be tested before the pointer is
        // used.
        uint8_t *control = vnp_dsp_headunit_control(&b.headunit, index);
        if (!control || !in.ok())
            return refuse();
        send(CmdDspGetHeadunit, Writer().u8(index).u8(*control));
    }

    void setHeadunit()
    {
        const uint8_t index = in.u8();
        const uint8_t value = in.u8();
        // Points into the block, so storing through it changes the setting. The check below also
        // covers a missing value byte, which would otherwise store 0.
        uint8_t *control = vnp_dsp_headunit_control(&b.headunit, index);
        if (!control || !in.ok())
            return refuse();
        *control = value;
        send(CmdDspSetHeadunit, Writer().u8(index));
    }

    void getFeature()
    {
        const uint8_t feature = in.u8();
        if (!in.ok())
            return;
        Writer w;
        w.u8(feature);
        // Handled before featurePreset(): these values have no preset byte and are kept in record
        // 0 whatever preset is current. The half, 0 or 1, is checked before it serves as an index.
        if (feature == FeatureIr) {
            const uint8_t half = in.u8();
            if (!in.ok() || half > 1)
                return refuse();
            w.u8(half);
            for (const uint16_t value : b.anc[0].ir[half])
                w.u16(value);
            return send(CmdDspGetFeature, w);
        }
        // Known from version 208 on; refused before a preset byte is looked for.
        if (feature == FeatureTimeAlign && v < 208)
            return refuse();
        const int p = featurePreset();
        if (p < 0 || !in.ok())
            return refuse();
        switch (feature) {
        case FeatureAnc: {
            const VnpDspAnc &anc = b.anc[p];
            // startTuning is left out here although setFeature() reads it after the two params, so
            // the two layouts differ by one byte.
            w.u8(anc.params[0]).u8(anc.params[1]);
            for (const float value : anc.values)
                w.f32(value);
            for (const uint8_t value : anc.extra)
                w.u8(value);
            break;
        }
        case FeatureUpmix: {
            const VnpDspUpmix &u = b.upmix[p];
            w.u8(u.enabled).u8(u.algorithm).f32(u.lmsRate).f32(u.adpRate).f32(u.adpGamma);
            break;
        }
        case FeatureTimeAlign: {
            const VnpDspTimeAlign &t = b.timeAlign[p];
            w.u8(t.imperial).u16(t.distanceClosest).u16(t.distanceFurthest);
            break;
        }
        default:
            return refuse();
        }
        send(CmdDspGetFeature, w);
    }

    void setFeature()
    {
        const uint8_t feature = in.u8();
        if (!in.ok())
            return;
        if (feature == FeatureIr) {
            const uint8_t half = in.u8();
            uint16_t values[VNP_DSP_IR_VALUES];
            // The values are all read before the half is judged, and go into a local array first,
            // so a refused request leaves the block alone.
            for (uint16_t &value : values)
                value = in.u16();
            if (!in.ok() || half > 1)
                return refuse();
            std::memcpy(b.anc[0].ir[half], values, sizeof values);
            b.anc[0].irHalf = half;
            return send(CmdDspSetFeature, Writer().u8(feature));
        }
        if (feature == FeatureTimeAlign && v < 208)
            return refuse();
        const int p = featurePreset();
        if (p < 0 || !in.ok())
            return refuse();
        switch (feature) {
        case FeatureAnc: {
            VnpDspAnc anc = b.anc[p];
            anc.params[0] = in.u8();
            anc.params[1] = in.u8();
            anc.startTuning = in.u8();
            for (float &value : anc.values)
                value = in.f32();
            for (uint8_t &value : anc.extra)
                value = in.u8();
            if (in.ok())
                b.anc[p] = anc;
            break;
        }
        case FeatureUpmix: {
            // Starts from zeros, not from the stored record as FeatureAnc does: the record is
            // replaced as a whole.
            VnpDspUpmix u{};
            u.enabled = in.u8();
            u.algorithm = in.u8();
            u.lmsRate = in.f32();
            u.adpRate = in.f32();
            u.adpGamma = in.f32();
            if (in.ok())
                b.upmix[p] = u;
            break;
        }
        case FeatureTimeAlign: {
            VnpDspTimeAlign t{};
            t.imperial = in.u8();
            t.distanceClosest = in.u16();
            t.distanceFurthest = in.u16();
            if (in.ok())
                b.timeAlign[p] = t;
            break;
        }
        default:
            return refuse();
        }
        if (in.ok())
            send(CmdDspSetFeature, Writer().u8(feature));
    }

    void setBiquads()
    {
        // Separate statements fix the reading order: preset, channel, count. Channel 0 is refused
        // here, as channel() gives -1 for the master.
        const int p = preset();
        const int c = channel(in.u8());
        const uint8_t count = in.u8();
        if (p < 0 || c < 0 || !in.ok() || count > VNP_DSP_MAX_BIQUADS)
            return refuse();
        VnpDspChannel &ch = b.channels[c][p];
        // Five floats a section, three for B and then two for A: a count of 2 takes 40 bytes. The
        // count was checked against the array's size above.
        float sections[VNP_DSP_MAX_BIQUADS][5] = {};
        for (int k = 0; k < count; ++k) {
            for (float &coefficient : sections[k])
                coefficient = in.f32();
        }
        if (!in.ok())
            return;
        // Sections from count upwards keep their old coefficients; biquadCount tells how many are
        // in use.
        for (int k = 0; k < count; ++k) {
            std::copy_n(sections[k], 3, ch.biquadB[k]);
            std::copy_n(sections[k] + 3, 2, ch.biquadA[k]);
        }
        ch.biquadCount = count;
        send(CmdDspSetBiquads, Writer());
    }

    void presetRequest()
    {
        const uint8_t sub = in.u8();
        if (!in.ok())
            return;
        switch (sub) {
        case 1: {
            const uint8_t p = in.u8();
            // Compares with the limit directly instead of through presetIndex(): a device without
            // presets has limit 0 and refuses even preset 0.
            if (!in.ok() || p >= presetLimit())
                return refuse();
            b.currentPreset = p;
            return send(CmdDspPresets, Writer().u8(sub));
        }
        case 2:
            return send(CmdDspPresets, Writer().u8(sub).u8(b.presetCount));
        case 3:
            return send(CmdDspPresets, Writer().u8(sub).u8(b.currentPreset));
        default:
            return refuse();
        }
    }
};

// The setters are tested as one range. A number inside it that run() has no case for counts as
// handled and gets no reply from there.
bool isDspCommand(uint16_t command)
{
    return (command >= CmdDspSetChannel && command <= CmdDspSetBiquads) || command == CmdDspGetFeature ||
           command == CmdDspGetChannel || command == CmdDspGetMap || command == CmdDspGetSource ||
           command == CmdDspGetApp || command == CmdDspPresets;
}

} // namespace

SimDsp::SimDsp()
    : m_block(std::make_unique<VnpDspSettings>())
{
    reset();
}

void SimDsp::reset()
{
    // Has to come first, as it wipes the whole block. Version and preset count are set after the
    // init call, so that they stand whatever it writes: 215 passes each version threshold used
    // here, the highest being 214.
    std::memset(m_block.get(), 0, sizeof *m_block);
    m_block->channelCount = 8;
    vnp_dsp_settings_init(m_block.get());
    m_block->version = 215;
    m_block->presetCount = 4;
    // A reset also drops the hook, so a test installs it afterwards.
    m_hook = nullptr;
}

// False means a command of another kind, with block and replies untouched. A refused DSP request
// still returns true, with the error reply in the list.
bool SimDsp::handle(const SimMdiFrame &request, std::vector<SimMdiFrame> &replies)
{
    if (!isDspCommand(request.command))
        return false;
    Exchange(*m_block, request, replies).run();
    // Runs last, so the hook is given the final replies, after an error has replaced them.
    if (m_hook)
        m_hook(request, replies);
    return true;
}

// Scaled into an integer of 11 significant bits and rounded there by the
// floating-point unit (ties to even in the default mode).
uint16_t simHalfFromDouble(double value)
{
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double a = std::fabs(value);
    if (std::isnan(value))
        return sign | 0x7E00;
    // The largest finite half is 65504 and the next step would be 65536. Their midpoint 65520 is a
    // tie that goes to infinity, while 65519 still rounds to 65504.
    if (a >= 65520.0)
        return sign | 0x7C00;
    // Subnormal range, counted in steps of 2^-24. Rounding up to 1024 gives the bits 0x0400, which
    // is the smallest normal number, so the carry needs no case of its own.
    if (a < 0x1p-14)
        return sign | static_cast<uint16_t>(std::nearbyint(a * 0x1p24));
    int exponent = 0;
    std::frexp(a, &exponent);
    // frexp gives a fraction from 0.5 up to 1, so 1.0 comes back as 0.5 x 2^1 and the exponent is
    // one too high.
    --exponent; // a = 1.f x 2^exponent
    auto mantissa = static_cast<int>(std::nearbyint(std::ldexp(a, 10 - exponent)));
    // Rounding can carry into the next power of two: 1.9999 scales to 2047.9 and rounds to 2048,
    // which becomes 1024 with exponent 1, or 0x4000 = 2.0. The bound of 65520 above keeps this
    // from overflowing the exponent.
    if (mantissa == 2048) {
        mantissa = 1024;
        ++exponent;
    }
    // Removes the implied leading bit and adds the bias: 1.5 has exponent 0 and mantissa 1536,
    // giving 15 << 10 | 512 = 0x3E00.
    return sign | static_cast<uint16_t>((exponent + 15) << 10 | (mantissa - 1024));
}

double simHalfToDouble(uint16_t half)
{
    const int exponent = half >> 10 & 0x1F;
    const int mantissa = half & 0x3FF;
    // A normal number gets its implied bit back: 0x3E00 has exponent 15 and mantissa 512, so 1536
    // x 2^-10 = 1.5. Exponent 0 has no such bit and counts in steps of 2^-24.
    double magnitude;
    if (exponent == 0x1F)
        magnitude = mantissa ? NAN : INFINITY;
    else if (exponent == 0)
        magnitude = mantissa * 0x1p-24;
    else
        magnitude = (1024 + mantissa) * std::ldexp(1.0, exponent - 25);
    // Negating the magnitude instead of multiplying the mantissa keeps the sign of zero: 0x8000
    // gives -0.0, which simHalfFromDouble() turns back into 0x8000.
    return half & 0x8000 ? -magnitude : magnitude;
}

} // namespace vn::test
