// The XML form of a tune file: one "Project" element, indented by four spaces
// per level, numbers always in the C locale's forms.

#include "model/config_file.h"

#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"

#include <QMetaEnum>
#include <QXmlStreamWriter>

namespace vndsp::model {

namespace {

// Up to this file version the readers take "upmix" and "timealign" directly
// under "Project", for the tune's current profile only.
constexpr int TopLevelPlacementVersion = 208;

// QString::number never uses the locale: "fixed 2" is %.2f, "general 6" %g.
QString fixed2(double value)
{
    // Anything finer than two decimals is lost: 0.004 is written as "0.00".
    return QString::number(value, 'f', 2);
}

QString general6(double value)
{
    // Six significant digits keep small values that two decimals would flatten to zero: 0.00001
    // becomes "1e-05". Trailing zeros are dropped, so 6.5 stays "6.5".
    return QString::number(value, 'g', 6);
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Characters XML 1.0 cannot carry (most control characters, lone surrogates)
// are left out: the stream writer would drop them anyway and report an error,
// which would make a tune with such a name impossible to save.
QString xmlText(const std::string &text)
{
    // The bytes are taken as UTF-8. A character beyond U+FFFF becomes two UTF-16 units, which is
    // why the loop has to look at pairs.
    const QString in = QString::fromStdString(text);
    QString out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const QChar c = in.at(i);
        // Tested before the range check below, which refuses all surrogates from 0xD800 to 0xDFFF
        // and would otherwise drop valid pairs as well.
        if (c.isHighSurrogate() && i + 1 < in.size() && in.at(i + 1).isLowSurrogate()) {
            out.append(c);
            // The increment consumes the low half too, so the next round does not meet it alone
            // and drop it.
            out.append(in.at(++i));
            continue;
        }
        const char16_t u = c.unicode();
        // Tab, line feed and carriage return are the control characters let through below 0x20.
        // 0xFFFE and 0xFFFF fall outside the last range.
        const bool allowed =
            u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD);
        if (allowed)
            out.append(c);
    }
    return out;
}

template <class Enum> QString enumKey(int value)
{
    // A value without an enumerator gives a null key, which becomes an empty attribute. The enum
    // has to be registered with Qt's meta-object system for fromType to compile.
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QString();
}

} // namespace

// Writes the model's state from top to bottom and clears the modified flags of the parts it writes
// on the way. The result says whether at least one profile was written. It does not report a
// failed device, which the caller can learn from the writer's hasError().
bool writeXmlProject(QXmlStreamWriter &writer)
{
    DspModel *model = DspModel::instance();
    const std::vector<DspModel::SpeakerType> mapped = model->mappedSpeakers();
    // Taken once, so the "enable" elements and the speakers of all profiles follow the same mask.
    const DspModel::SpeakerMask enabled = model->enabledSpeakers();

    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("Project"));
    writer.writeAttribute(QStringLiteral("version"), QString::number(model->version()));
    // Hexadecimal without a prefix: product 26 is written as "1a", while the version and the
    // profile are decimal.
    writer.writeAttribute(QStringLiteral("product"), QString::number(model->product(), 16));
    writer.writeAttribute(QStringLiteral("name"), xmlText(model->name()));
    writer.writeAttribute(QStringLiteral("dspserial"), xmlText(model->dspSerial()));
    writer.writeAttribute(QStringLiteral("profile"), QString::number(model->profile()));

    writer.writeStartElement(QStringLiteral("outputs"));
    // Counts the "map" elements that follow, not the "enable" ones.
    writer.writeAttribute(QStringLiteral("count"), QString::number(mapped.size()));
    // Also here, where the readers take it from; "Project" keeps it as before.
    writer.writeAttribute(QStringLiteral("dspserial"), xmlText(model->dspSerial()));
    for (DspModel::SpeakerType type : mapped) {
        writer.writeStartElement(QStringLiteral("map"));
        writer.writeAttribute(QStringLiteral("speaker"),
                              QString::fromStdString(DspModel::speakerKeyName(type)));
        writer.writeAttribute(QStringLiteral("channel"), QString::number(model->speakerChannel(type)));
        writer.writeEndElement();
    }
    // Walks the enumerators by number with both ends included, so the speaker types have to stay
    // contiguous between these two. A type placed outside them would get no "enable" element.
    for (int t = DspModel::FrontLeftTweeter; t <= DspModel::RearRightMidwoofer; ++t) {
        const auto type = static_cast<DspModel::SpeakerType>(t);
        // Disabled speakers are left out rather than written with "0", so a missing element is
        // what marks them.
        if (!(enabled & DspModel::speakerBit(type)))
            continue;
        writer.writeStartElement(QStringLiteral("enable"));
        writer.writeAttribute(QStringLiteral("speaker"),
                              QString::fromStdString(DspModel::speakerKeyName(type)));
        writer.writeAttribute(QStringLiteral("value"), QStringLiteral("1"));
        writer.writeEndElement();
    }
    writer.writeEndElement();

    // Input masks belong to the outputs, not to a profile: every profile
    // carries the same masks beside its own gains.
    const int profileMax = model->profileMax();
    writer.writeStartElement(QStringLiteral("inputs"));
    for (int p = 0; p < profileMax; ++p) {
        writer.writeStartElement(QStringLiteral("profile"));
        writer.writeAttribute(QStringLiteral("id"), QString::number(p));
        for (int output = 0; output < model->inputCount(); ++output) {
            writer.writeStartElement(QStringLiteral("map"));
            writer.writeAttribute(QStringLiteral("output"), QString::number(output));
            // The mask is one decimal number: with its lowest and third bits set it is written as
            // 5.
            writer.writeAttribute(QStringLiteral("input"), QString::number(model->inputMask(output)));
            writer.writeEndElement();
        }
        // Inputs count from 1 with the limit included, whereas outputs and profiles count from 0.
        // The number written is the one inputGain() takes.
        for (int input = 1; input <= DspModel::InputCount; ++input) {
            writer.writeStartElement(QStringLiteral("gain"));
            writer.writeAttribute(QStringLiteral("input"), QString::number(input));
            writer.writeAttribute(QStringLiteral("value"), general6(model->inputGain(input, p)));
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();

    // Stays false when the model has no profiles; the file then still gets its outputs and
    // options.
    bool wroteProfile = false;
    for (int p = 0; p < profileMax; ++p) {
        writer.writeStartElement(QStringLiteral("profile"));
        writer.writeAttribute(QStringLiteral("id"), QString::number(p));
        writer.writeAttribute(QStringLiteral("name"), xmlText(model->profileName(p)));

        // The master, the upmix and the time alignment are used without a null test, so each index
        // below profileMax() must have all three.
        MasterModel *master = model->master(p);
        writer.writeStartElement(QStringLiteral("master"));
        writer.writeAttribute(QStringLiteral("gain"), general6(master->gainDb()));
        // Both lists go through the same function; the tag each list supplies tells them apart in
        // the file.
        writeXmlPointList(master->equalizer(), writer);
        writeXmlPointList(master->volumePoints(), writer);
        writer.writeEndElement();
        master->setModified(false);

        for (SpeakerModel *speaker : model->speakers(p)) {
            // Empty entries are passed over. A disabled speaker's settings do not reach the file,
            // and its modified flag is not cleared here either.
            if (speaker && (enabled & DspModel::speakerBit(speaker->speakerType())))
                writeXmlSpeaker(speaker, writer);
        }
        writeXmlUpmix(model->upmix(p), writer);
        writeXmlTimeAlign(model->timeAlign(p), writer);
        writer.writeEndElement();
        wroteProfile = true;
    }
    // A file of such a version is read with the older placement: without
    // these its readers would reset the current profile's upmix and time
    // alignment. Each profile keeps its own copies, as the form has them.
    if (model->version() <= TopLevelPlacementVersion) {
        writeXmlUpmix(model->upmix(model->profile()), writer);
        writeXmlTimeAlign(model->timeAlign(model->profile()), writer);
    }

    writer.writeStartElement(QStringLiteral("options"));
    // These belong to the whole tune, so they are written once, outside the profiles.
    writer.writeAttribute(QStringLiteral("rearfill"), flag(model->modelOption(DspModel::OptionRearFill)));
    writer.writeAttribute(QStringLiteral("loudness"), QString::number(model->loudnessLevel()));
    writer.writeAttribute(QStringLiteral("headunitbassctrlsub"),
                          flag(model->modelOption(DspModel::OptionBassControlSub)));
    writer.writeEndElement();

    writer.writeEndElement();
    writer.writeEndDocument();
    return wroteProfile;
}

void writeXmlPointList(AbstractPointListModel *list, QXmlStreamWriter &writer)
{
    // A local vector, so the count written and the points written come from the same set.
    const std::vector<SharedPoint> points = list->points();
    writer.writeStartElement(list->listTag());
    writer.writeAttribute(QStringLiteral("count"), QString::number(points.size()));
    for (const SharedPoint &point : points)
        writeXmlPoint(point.get(), writer);
    writer.writeEndElement();
    // Cleared once the points are written, each of which has cleared its own flag by then.
    list->setModified(false);
}

bool writeXmlPoint(AbstractPointModel *point, QXmlStreamWriter &writer)
{
    // The class of the point decides its element. A null pointer fails both casts, as does a point
    // of another class, and the function then returns false with nothing written.
    if (auto *eq = qobject_cast<EqualizerPointModel *>(point)) {
        // The XML form knows only peaking points.
        writer.writeStartElement(QStringLiteral("point"));
        writer.writeAttribute(QStringLiteral("type"), QStringLiteral("peaking"));
        writer.writeAttribute(QStringLiteral("freq"), fixed2(eq->frequency()));
        writer.writeAttribute(QStringLiteral("mag"), fixed2(eq->magnitude()));
        // The qualities are rounded as well: 0.7071 is written as "0.71", and that is what a
        // reader gets back.
        writer.writeAttribute(QStringLiteral("qleft"), fixed2(eq->qLeft()));
        writer.writeAttribute(QStringLiteral("qright"), fixed2(eq->qRight()));
        writer.writeEndElement();
        eq->setModified(false);
        return true;
    }
    if (auto *vol = qobject_cast<VolumePointModel *>(point)) {
        writer.writeStartElement(QStringLiteral("volpoint"));
        // The attribute called "notch" carries the point's type as a plain number.
        writer.writeAttribute(QStringLiteral("notch"), QString::number(vol->type()));
        writer.writeAttribute(QStringLiteral("mag"), general6(vol->value()));
        writer.writeEndElement();
        vol->setModified(false);
        return true;
    }
    return false;
}

void writeXmlSpeaker(SpeakerModel *speaker, QXmlStreamWriter &writer)
{
    writer.writeStartElement(QStringLiteral("speaker"));
    writer.writeAttribute(QStringLiteral("id"), QString::fromStdString(speaker->key()));
    writer.writeAttribute(QStringLiteral("gain"), fixed2(speaker->gainDb()));
    writer.writeAttribute(QStringLiteral("invertPhase"), flag(speaker->invertPhase()));
    // The two link flags record that a link exists, not which speaker is at its other end.
    writer.writeAttribute(QStringLiteral("xoverlink"), flag(speaker->xOverLink() != nullptr));
    writer.writeAttribute(QStringLiteral("eqlink"), flag(speaker->eqLink() != nullptr));
    writer.writeAttribute(QStringLiteral("passthrough"), flag(speaker->directPassThrough()));
    writer.writeAttribute(QStringLiteral("mute"), flag(speaker->mute()));
    writer.writeAttribute(QStringLiteral("testtone"), QString::number(speaker->testTone()));
    // This attribute is the speaker's own delay; the element of the same name written by
    // writeXmlTimeAlign() holds the profile's distances.
    writer.writeAttribute(QStringLiteral("timealign"), fixed2(speaker->timeAlignDelay()));
    writer.writeAttribute(QStringLiteral("timealign_ind"), flag(speaker->timeAlignIndividual()));
    writer.writeAttribute(QStringLiteral("limit"), fixed2(speaker->limitDbfs()));

    // Child elements start here. An attribute for "speaker" has to be written above, because the
    // stream writer accepts attributes only directly after the start tag.
    writeXmlPointList(speaker->equalizer(), writer);

    writer.writeStartElement(QStringLiteral("filter"));
    // The enumerators' names become the file's text, so renaming one in SpeakerModel changes what
    // is written.
    writer.writeAttribute(QStringLiteral("type"), enumKey<SpeakerModel::FilterType>(speaker->filterType()));
    writer.writeAttribute(QStringLiteral("model"),
                          enumKey<SpeakerModel::FilterDesign>(speaker->filterDesign()));
    // Both corners are written whatever the filter type, so a high pass keeps its unused low-pass
    // corner in the file. The slope goes out as the speaker holds it and not as a filter order: 24
    // is written as "24", though the design treats it as order 4.
    writer.writeStartElement(QStringLiteral("param"));
    writer.writeAttribute(QStringLiteral("name"), QStringLiteral("LoP"));
    writer.writeAttribute(QStringLiteral("value"), QString::number(speaker->loP()));
    writer.writeAttribute(QStringLiteral("slope"), QString::number(speaker->loPSlope()));
    writer.writeEndElement();
    writer.writeStartElement(QStringLiteral("param"));
    writer.writeAttribute(QStringLiteral("name"), QStringLiteral("HiP"));
    writer.writeAttribute(QStringLiteral("value"), QString::number(speaker->hiP()));
    writer.writeAttribute(QStringLiteral("slope"), QString::number(speaker->hiPSlope()));
    writer.writeEndElement();
    // Closes "filter"; the end call before it closed the second "param".
    writer.writeEndElement();

    writer.writeEndElement();
    speaker->setModified(false);
}

void writeXmlUpmix(UpmixModel *upmix, QXmlStreamWriter &writer)
{
    writer.writeStartElement(QStringLiteral("upmix"));
    writer.writeAttribute(QStringLiteral("enabled"), flag(upmix->enabled()));
    // Written as a number, unlike the speaker's filter type, so here renumbering the algorithms
    // would change the meaning of saved files.
    writer.writeAttribute(QStringLiteral("algorithm"), QString::number(upmix->algorithm()));
    // The rates and the gamma take the general form because two decimals would turn a value such
    // as 0.001 into zero.
    writer.writeAttribute(QStringLiteral("lmsrate"), general6(upmix->lmsRate()));
    writer.writeAttribute(QStringLiteral("adprate"), general6(upmix->adpRate()));
    writer.writeAttribute(QStringLiteral("adpgamma"), general6(upmix->adpGamma()));
    writer.writeEndElement();
    upmix->setModified(false);
}

void writeXmlTimeAlign(TimeAlignModel *timeAlign, QXmlStreamWriter &writer)
{
    writer.writeStartElement(QStringLiteral("timealign"));
    // The distances below are written as the model holds them, with no conversion. This number has
    // to go with them to tell which system they are in.
    writer.writeAttribute(QStringLiteral("units"), QString::number(timeAlign->distanceMeasurementSystem()));
    writer.writeAttribute(QStringLiteral("distanceclosest"), fixed2(timeAlign->distanceClosest()));
    writer.writeAttribute(QStringLiteral("distancefurthest"), fixed2(timeAlign->distanceFurthest()));
    writer.writeEndElement();
    // Up to version 208 the current profile's object passes here twice in one save; clearing the
    // flag again changes nothing in what is written.
    timeAlign->setModified(false);
}

} // namespace vndsp::model
