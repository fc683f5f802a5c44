#pragma once

// Readers and writers of tune files (".rax"). DspModel::load, save and saveAs
// drive them; each reaches the model through the DspModel instance.
//
// The XML form: one "Project" element, read through a stream reader one
// element reader at a time. Element readers are called on the start token of
// their element; they return 0 when the element was read and 2 when it was not
// read completely. readXmlHeader and readXmlProject return the load codes
// 0, 4 (version above 215) and 5 (another product).
//
// The JSON form: one object tree; its readers return 0 when they read what
// they need and 1 otherwise (readJsonProfile: the profile read, or -1). Its
// writers fill the object kept from the last JSON load in place, so keys
// they do not set survive.
//
// A tune is decided whole before the model is touched (DspModel::load): a
// file that is no tune, not well-formed, too new or for another product is
// refused and changes nothing. A tune that passes is read whole: a value
// that does not parse or lies outside what the device holds, a name that is
// no key, a place the model does not have, a point beyond its list's size and
// a section the writer always writes but the file lacks are passed over and
// listed (lastTunePassedOver). Missing attributes and keys, elements and keys
// the readers do not know, and parts the connected product does not support
// are passed over silently.

#include "model/dsp_model.h"
#include "model/json_tree.h"

#include <QJsonObject>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace vndsp::model {

class AbstractPointListModel;
class AbstractPointModel;
class EqualizerPointListModel;
class SpeakerModel;
class TimeAlignModel;
class UpmixModel;
class VolumePointListModel;

// Newest file version the readers accept.
inline constexpr int MaxTuneFileVersion = 215;

// Our tunes are 40 to 150 KB. A file beyond this is no tune and is refused
// before it is read: at this size the slowest file to read (every element
// one the reader passes over) still opens within a second on one core.
inline constexpr qint64 MaxTuneFileSize = qint64(4) << 20;

// Why the last DspModel::load on this thread refused the file (with its
// place in the file where there is one); empty after a load that took it.
QString lastTuneReadFault();

// One thing a tune open passed over: a value that does not parse or lies
// outside its range, a name that is no key, a place the model does not have,
// a point beyond its list's size, or a section the file lacks whose part the
// open reset to its default.
struct TunePassedOver
{
    // The file's line; 0 in the JSON form and for a missing section.
    qint64 line = 0;
    // The element (XML) or key path (JSON), e.g. "Speaker gain".
    QString element;
    // The value as the file holds it; empty for a missing section.
    QString value;
    // Why it was passed over, in a few words.
    QString reason;

    // One line for the user: "line 12: Speaker gain "99.00": out of range".
    QString text() const;
};

// The entries the window shows of what an open passed over; a load keeps no
// more than these, and only counts the rest.
inline constexpr int PassedOverShown = 20;
// The characters of a value an entry keeps; the rest is counted in a marker.
inline constexpr int PassedOverValueShown = 48;

// What the last DspModel::load on this thread passed over, in reading order:
// the first PassedOverShown entries. Empty after a load that passed over
// nothing and after a refused one. A read of a device's settings into the
// model (VnpDspModelConverter::toModel, on the model's thread) is listed the
// same way: the list is that of the last of either.
QList<TunePassedOver> lastTunePassedOver();
// How many things the last load passed over in all.
qint64 lastTunePassedOverCount();

// The list as the window shows it: the first limit entries, one a line, then
// "and N more" for the rest of total (the list's size when below it).
QString passedOverText(const QList<TunePassedOver> &list, int limit = PassedOverShown, qint64 total = 0);

// The version of the "Project" element read last. A file without a "version"
// attribute is read with the version of the previous read; 0 before the first.
int xmlFileVersion();
void setXmlFileVersion(int version);

// XML writer.
bool writeXmlProject(QXmlStreamWriter &writer);
void writeXmlPointList(AbstractPointListModel *list, QXmlStreamWriter &writer);
bool writeXmlPoint(AbstractPointModel *point, QXmlStreamWriter &writer);
void writeXmlSpeaker(SpeakerModel *speaker, QXmlStreamWriter &writer);
void writeXmlUpmix(UpmixModel *upmix, QXmlStreamWriter &writer);
void writeXmlTimeAlign(TimeAlignModel *timeAlign, QXmlStreamWriter &writer);

// XML reader.
int readXmlHeader(const QXmlStreamReader &reader, bool ignoreProduct);
int readXmlProject(QXmlStreamReader &reader, bool ignoreProduct);
int readXmlOutputs(QXmlStreamReader &reader);
int readXmlOutputMap(QXmlStreamReader &reader);
int readXmlEnable(QXmlStreamReader &reader);
int readXmlInputs(QXmlStreamReader &reader);
int readXmlInputMap(QXmlStreamReader &reader);
int readXmlInputGain(QXmlStreamReader &reader, int profile);
int readXmlOptions(QXmlStreamReader &reader);
int readXmlProfile(QXmlStreamReader &reader);
int readXmlMaster(QXmlStreamReader &reader, int profile);
int readXmlSpeaker(QXmlStreamReader &reader, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                   bool *eqLink);
int readXmlFilter(QXmlStreamReader &reader, SpeakerModel *speaker);
int readXmlLowPass(QXmlStreamReader &reader, SpeakerModel *speaker);
int readXmlHighPass(QXmlStreamReader &reader, SpeakerModel *speaker);
int readXmlPointList(QXmlStreamReader &reader, EqualizerPointListModel *list);
int readXmlEqualizerPoint(QXmlStreamReader &reader, EqualizerPointListModel *list,
                          EqualizerPointHandle *point);
int readXmlVolumePointList(QXmlStreamReader &reader, VolumePointListModel *list);
int readXmlVolumePoint(QXmlStreamReader &reader, SharedPoint *point);
int readXmlUpmix(QXmlStreamReader &reader, int profile);
int readXmlTimeAlign(QXmlStreamReader &reader, int profile);

// JSON reader, over the tree of a tune read (model/json_tree.h).
int readJsonHeader(const JsonTreeObject &top, bool ignoreProduct);
int readJsonProject(const JsonTreeObject &top, bool ignoreProduct);
int readJsonOutputs(const JsonTreeObject &outputs);
int readJsonOutputMap(const JsonTreeObject &entry);
int readJsonInputs(const JsonTreeObject &inputs);
int readJsonOptions(const JsonTreeObject &options);
int readJsonProfile(const JsonTreeObject &profile);
int readJsonSpeaker(const JsonTreeObject &object, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                    bool *eqLink);
int readJsonFilter(SpeakerModel *speaker, const JsonTreeObject &filter);
int readJsonFilterParam(SpeakerModel *speaker, const JsonTreeObject &param);
int readJsonMaster(const JsonTreeObject &master, int profile);
int readJsonPointList(EqualizerPointListModel *list, const JsonTreeObject &holder);
int readJsonEqualizerPoint(EqualizerPointListModel *list, const JsonTreeObject &object,
                           EqualizerPointHandle *point);
int readJsonUpmix(const JsonTreeObject &upmix, int profile);
int readJsonTimeAlign(const JsonTreeObject &timeAlign, int profile);
int readJsonHeadunit(const JsonTreeObject &headunit);

// JSON writer.
bool writeJsonProject(QJsonObject &top);
bool writeJsonHeader(QJsonObject &top);
bool writeJsonInputs(QJsonObject &top);
bool writeJsonOutputs(QJsonObject &top);
bool writeJsonOptions(QJsonObject &top);
bool writeJsonHeadunit(QJsonObject &top);
bool writeJsonProfileHeader(QJsonObject &top, int profile);
bool writeJsonSpeakers(QJsonObject &top, int profile);
bool writeJsonMaster(QJsonObject &top, int profile);
bool writeJsonUpmix(QJsonObject &top, int profile);
bool writeJsonTimeAlign(QJsonObject &top, int profile);
bool writeJsonPointList(QJsonObject &object, EqualizerPointListModel *list);
bool writeJsonPoint(QJsonObject &object, AbstractPointModel *point);
QJsonObject profileObject(QJsonObject &top, int profile);
void storeProfileObject(QJsonObject &top, const QJsonObject &object, int profile);

} // namespace vndsp::model
