/*
 * Builds one fixed tune through the model's setters and turns a model back into text, so that a
 * tune can be compared before and after a trip through a file. buildTune first sets the model-wide
 * values and the speaker mapping, then fills every profile with values that mostly shift with the
 * profile number, and selects a profile last. describe walks the model in a fixed order and leaves
 * out what the chosen form does not carry, so both sides of a comparison must be described with
 * the same form. The small file helpers find test data and move raw bytes without reporting
 * errors.
 */
#include "tune_file_fixture.h"

#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"

#include <QFile>

#include <cstdio>
#include <sstream>

using namespace vndsp::model;

namespace tunetest {

namespace {

using T = DspModel::SpeakerType;

// Sets the attributes that every speaker has in one call, so each row in buildTune reads as a
// table line. The three numbers and four flags are told apart by position alone, so keep the
// argument order when adding one.
void setSpeaker(SpeakerModel *s, double gain, bool invert, bool passThrough, bool mute, int tone,
                double delay, bool individual, double limit)
{
    s->setGainDb(gain);
    s->setInvertPhase(invert);
    s->setDirectPassThrough(passThrough);
    s->setMute(mute);
    s->setTestTone(tone);
    s->setTimeAlignDelay(delay);
    s->setTimeAlignIndividual(individual);
    s->setLimitDbfs(limit);
}

// Fixes a number at two decimals, which hides differences below the files' precision: 1.25 and
// 1.2501 both give "1.25". The sign of a tiny negative stays, so -0.001 gives "-0.00" and does not
// match "0.00". snprintf cuts a longer text at 63 characters instead of writing past the buffer.
std::string two(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

// Uses no random or time-dependent value, so two calls on fresh models give the same tune.
// Speakers are mapped or enabled before any profile is filled.
void buildTune(DspModel *model)
{
    model->setVersion(210);
    model->setProduct(0x1a2);
    // Markup characters, quotes and a two-byte UTF-8 character: a writer that does not escape or
    // encode the name properly changes it on the way back.
    model->setName("Tune <&> \"quoted\" \xc3\xbc");
    model->setDspSerial("SN-42");

    // Channels 0 to 3 and 7 leave a gap, so a reader that numbers channels by position instead of
    // by their stored number is caught. The center tweeter gets no channel, only an enable.
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, false);
    model->mapSpeaker(DspModel::FrontRightTweeter, 1, false);
    model->mapSpeaker(DspModel::FrontLeftWoofer, 2, false);
    model->mapSpeaker(DspModel::FrontRightWoofer, 3, false);
    model->mapSpeaker(DspModel::LeftSubWoofer, 7, false);
    model->enableSpeaker(DspModel::CenterTweeter);

    // Output 0 has the two lowest bits, output 5 all of them and output 63 the highest alone,
    // which is lost or turns negative where a mask passes through a narrower or signed type. The 1
    // must be 64 bits wide before it is shifted by 63.
    model->setInputMask(0, 0x3, true);
    model->setInputMask(5, ~uint64_t{0}, true);
    model->setInputMask(63, uint64_t{1} << 63, true);

    // Indexed by profile number, so it needs an entry for each of the ProfileCount profiles. One
    // name is empty and one needs escaping in XML.
    const char *names[] = {"Day", "Night", "", "Bass & more"};
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        model->setProfileName(names[p], p);
        // Inputs count from 1, so profile 0 sets inputs 1 and 64 and profile 3 sets 4 and 61. The
        // gains run from -6.5 to -3.5 and from 3.25 down to 0.25; none is zero, since describe
        // would leave a zero out.
        model->setInputGain(1 + p, -6.5 + p, p);
        model->setInputGain(64 - p, 3.25 - p, p);

        MasterModel *master = model->master(p);
        master->setGainDb(-1.5 * p);
        // Profile 3 gets no master points here, which covers a list without added points beside
        // the three with two.
        if (p != 3) {
            master->equalizer()->addPoint(100.0 + p, -3.25, 0.7, 1.4, EqualizerPointModel::Peaking, false);
            master->equalizer()->addPoint(8000.5, 2.5 + p, 2.0, 2.0, EqualizerPointModel::Peaking, false);
        }
        // The number of points grows with the profile, from one in profile 0 to four in profile 3,
        // with values 0.125, -9.875, -19.875 and -29.875.
        for (int k = 0; k < p + 1; ++k)
            master->volumePoints()->addPoint(k + 1, -10.0 * k + 0.125);

        SpeakerModel *flt = model->speaker(DspModel::FrontLeftTweeter, p);
        SpeakerModel *frt = model->speaker(DspModel::FrontRightTweeter, p);
        SpeakerModel *flw = model->speaker(DspModel::FrontLeftWoofer, p);
        SpeakerModel *frw = model->speaker(DspModel::FrontRightWoofer, p);
        SpeakerModel *sub = model->speaker(DspModel::LeftSubWoofer, p);
        SpeakerModel *center = model->speaker(DspModel::CenterTweeter, p);

        // Only the first row's gain depends on p, from -2.25 to 0.75. The flags differ between
        // speakers so that attributes swapped between two speakers show up.
        setSpeaker(flt, -2.25 + p, true, true, false, 1, 1.25, true, -3.5);
        setSpeaker(frt, -1.75, false, false, true, 0, 0, false, -1);
        setSpeaker(flw, 0.5, false, true, false, 0, 0, false, 0);
        setSpeaker(frw, 1.0, true, false, false, 1, 0, false, -6.25);
        setSpeaker(sub, 4.75, false, false, false, 0, 0.5, true, -0.5);
        setSpeaker(center, -9.0, false, false, true, 1, 0, false, 0);

        flt->addEqualizerPoint(3000, 1.5, 1.0, 1.0, EqualizerPointModel::LowShelf);
        frt->addEqualizerPoint(3500.25, -1.5, 1.5, 2.5, EqualizerPointModel::Peaking);
        flt->setFilterType(SpeakerModel::HighPass);
        flt->setHiP(3000 + p);
        flt->setHiPSlope(18);
        flt->setFilterDesign(SpeakerModel::Bessel);
        // The link comes after the whole crossover is set on flt; frt is given no crossover of its
        // own here.
        flt->setXOverLink(frt);

        flw->addEqualizerPoint(60, 3.0, 0.7, 0.7, EqualizerPointModel::Peaking);
        flw->addEqualizerPoint(120, -2.0, 1.2, 1.2, EqualizerPointModel::Peaking);
        // Both points are on flw before the link is made, and none is added to frw directly. The
        // crossover that follows is set on flw alone, as the equalizer link is separate from a
        // crossover link.
        flw->setEqLink(frw, true);
        flw->setFilterType(SpeakerModel::BandPass);
        flw->setLoP(450);
        // The pass band lies between the two corners, so the low-pass corner of 450 is above the
        // high-pass corner of 70.
        flw->setHiP(70);
        flw->setLoPSlope(30);

        sub->setFilterType(SpeakerModel::LowPass);
        sub->setLoP(85);
        sub->setLoPSlope(12);
        sub->setFilterDesign(SpeakerModel::Chebyshev);
        sub->addEqualizerPoint(40, 4.0, 2.0, 2.0, EqualizerPointModel::Peaking);

        UpmixModel *upmix = model->upmix(p);
        // Enabled in profiles 1 and 3 only, while the algorithm runs from 1 to 4, so a value read
        // into the wrong profile differs.
        upmix->setEnabled(p % 2 == 1);
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(p + 1));
        upmix->setLmsRate(0.05 * (p + 1));
        upmix->setAdpRate(0.25);
        upmix->setAdpGamma(0.75 + p);

        TimeAlignModel *timeAlign = model->timeAlign(p);
        timeAlign->setDistanceClosest(10.0 + p);
        timeAlign->setDistanceFurthest(100.0 + p);
    }

    model->setModelOption(DspModel::OptionRearFill, true);
    model->setModelOption(DspModel::OptionBassControlSub, true);
    model->setLoudnessLevel(DspModel::Loudness2);
    model->headunit()->setBass(3);
    model->headunit()->setVolume(-5);
    // The lowest value a signed char holds, so a conversion through an unsigned type or a wrong
    // sign shows.
    model->headunit()->setBalance(-128);
    // A profile other than the first is left selected, so a reader that ignores the stored
    // selection and stays at 0 is noticed.
    model->setProfile(2);
}

// Zero masks and zero input gains are skipped, so an entry lost in a file shows as a missing line.
// List order is part of the text: the same points in another order compare as different.
std::string describe(const DspModel *model, Form form)
{
    const bool xml = form == Form::Xml;
    std::ostringstream out;
    out << "version " << model->version() << " product " << model->product() << " name " << model->name()
        << " profile " << model->profile() << "\n";
    out << "serial " << model->dspSerial() << "\n";
    out << "options rearfill " << model->modelOption(DspModel::OptionRearFill) << " bass "
        << model->modelOption(DspModel::OptionBassControlSub) << " loudness " << model->loudnessLevel()
        << "\n";
    for (DspModel::SpeakerType type : model->mappedSpeakers())
        out << "map " << DspModel::speakerKeyName(type) << " " << model->speakerChannel(type) << "\n";
    // The stream keeps its number base, so it must go back to decimal here or every later integer
    // would come out in hex.
    if (xml)
        out << "enabled 0x" << std::hex << model->enabledSpeakers().toInt() << std::dec << "\n";
    for (int output = 0; output < DspModel::ChannelCount; ++output) {
        if (model->inputMask(output))
            out << "mask " << output << " " << model->inputMask(output) << "\n";
    }
    if (!xml) {
        // The controls are signed char, which a stream prints as characters; the casts make them
        // numbers.
        const HeadunitModel *h = model->headunit();
        out << "headunit " << int(h->bass()) << " " << int(h->mid()) << " " << int(h->treble()) << " "
            << int(h->fade()) << " " << int(h->balance()) << " " << int(h->volume()) << "\n";
    }

    // The XML form writes every enabled speaker, the JSON form has no enables
    // and so brings back the mapped ones.
    const DspModel::SpeakerMask shown = xml ? model->enabledSpeakers() : [&] {
        // Collects one bit for each mapped speaker. In buildTune's model the center tweeter has no
        // channel, so it is listed for XML and left out for JSON.
        DspModel::SpeakerMask bits;
        for (DspModel::SpeakerType type : model->mappedSpeakers())
            bits |= DspModel::speakerBit(type);
        return bits;
    }();

    for (int p = 0; p < model->profileMax(); ++p) {
        out << "profile " << p << " name '" << model->profileName(p) << "'\n";
        for (int input = 1; input <= DspModel::InputCount; ++input) {
            if (model->inputGain(input, p) != 0)
                out << "  gain " << input << " " << two(model->inputGain(input, p)) << "\n";
        }
        const MasterModel *master = model->master(p);
        out << "  master " << two(master->gainDb()) << "\n";
        for (const SharedPoint &shared : master->equalizer()->points()) {
            const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get());
            out << "    point " << two(point->frequency()) << " " << two(point->magnitude()) << " "
                << two(point->qLeft()) << " " << two(point->qRight()) << "\n";
        }
        if (xml) {
            for (const SharedPoint &shared : master->volumePoints()->points()) {
                const auto *point = qobject_cast<const VolumePointModel *>(shared.get());
                out << "    volpoint " << point->type() << " " << two(point->value()) << "\n";
            }
        }
        for (const SpeakerModel *s : model->speakers(p)) {
            if (!(shown & DspModel::speakerBit(s->speakerType())))
                continue;
            // Links appear only as 1 or 0, so this text tells that a link exists but not to which
            // speaker.
            out << "  speaker " << s->key() << " gain " << two(s->gainDb()) << " invert " << s->invertPhase()
                << " pass " << s->directPassThrough() << " mute " << s->mute() << " tone " << s->testTone()
                << " delay " << two(s->timeAlignDelay()) << " individual " << s->timeAlignIndividual()
                << " xlink " << (s->xOverLink() != nullptr) << " eqlink " << (s->eqLink() != nullptr) << "\n";
            if (xml)
                out << "    limit " << two(s->limitDbfs()) << "\n";
            out << "    filter " << s->filterType() << " " << s->filterDesign() << " lo " << s->loP() << "/"
                << s->loPSlope() << " hi " << s->hiP() << "/" << s->hiPSlope() << "\n";
            for (const SharedPoint &shared : s->equalizer()->points()) {
                const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get());
                out << "    point " << two(point->frequency()) << " " << two(point->magnitude()) << " "
                    << two(point->qLeft()) << " " << two(point->qRight()) << "\n";
            }
        }
        const UpmixModel *upmix = model->upmix(p);
        out << "  upmix " << upmix->enabled() << " " << upmix->algorithm() << " " << two(upmix->lmsRate())
            << " " << two(upmix->adpRate()) << " " << two(upmix->adpGamma()) << "\n";
        const TimeAlignModel *timeAlign = model->timeAlign(p);
        out << "  timealign " << timeAlign->distanceMeasurementSystem() << " "
            << two(timeAlign->distanceClosest()) << " " << two(timeAlign->distanceFurthest()) << "\n";
    }
    return out.str();
}

// The literals are joined at compile time, so the directory macro must expand to a string literal.
QString tuneData(const char *name)
{
    return QStringLiteral(TONVALE_TEST_DATA_DIR "/tunes/") + QString::fromLatin1(name);
}

// A file that cannot be opened gives the same empty array as an empty file, so a caller that needs
// the difference must check the content.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the old content. A failed open is silent, and the file is closed when the local QFile
// goes out of scope, so the bytes can be read back after the return.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

} // namespace tunetest
