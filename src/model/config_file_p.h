#pragma once

// Helpers the two tune-file readers share.

#include "model/dsp_model.h"
#include "model/model_types.h"

#include <QString>

#include <map>

namespace vndsp::model {

class EqualizerPointListModel;
class SpeakerModel;

// Adds a peaking point read from a file; empty when the list is full. Its
// curves, the list's own curves and its owner's total are requested once per
// list (requestFileListCurves) instead of once per point, which a full tune
// would otherwise queue and compute 8000 times over.
EqualizerPointHandle addFilePoint(EqualizerPointListModel *list, double frequency, double magnitude,
                                  double qLeft, double qRight);
// Empties a list about to be read, announcing each removed point, but without
// the synchronous curve requests of its reset: those would wait behind every
// point curve already queued, and the list's curves are requested again once
// its points are read.
void emptyFileList(EqualizerPointListModel *list);
// Requested for every list read, an empty one too (its curves become 0 dB):
// the list's request computes the curves of its new points first.
void requestFileListCurves(EqualizerPointListModel *list);

// Ties a left/right pair's crossovers when both members were read as linked
// and unties it otherwise; only pairs whose lower member was read, from that
// member's side.
void applyCrossoverLinks(const std::map<DspModel::SpeakerType, bool> &links, int profile);

// Ties the speaker's equalizer to its partner's, without copying or pairing
// points: both lists are read from the file as they stand.
void linkEqualizers(SpeakerModel *speaker, int profile);

// Takes the closest and furthest listening distances read in the file's unit
// system (0 metric, 1 imperial) over into the profile's own system, which
// stays, and derives the distances from the delays already read.
void applyFileDistances(int profile, double closest, double furthest, int fileUnits);

// Notes why the tune being read cannot be taken (only the first reason of a
// load is kept) and returns code, the reader's "not read" result.
int refuseTune(const QString &reason, int code);
// Forgets the reason of an earlier load; DspModel::load calls it first.
void clearTuneReadFault();

} // namespace vndsp::model
