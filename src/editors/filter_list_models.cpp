/*
 * Supplies the rows of two filter lists and decides, per row, whether the current speaker's class
 * may choose it. The constructors add a fixed set of rows, and flags() looks up the speaker class
 * on each call, so a row is disabled rather than removed. The filter form casts a combo box index
 * straight to the filter type or design, so row numbers must equal the enum values.
 */
#include "editors/filter_list_models.h"

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

constexpr Qt::ItemFlags Choosable = Qt::ItemIsSelectable | Qt::ItemIsEnabled;

// Speaker classes are bits and the allowed ones are or-ed into a mask; a class of 0 matches no
// mask, so its row is disabled.
Qt::ItemFlags choosableFor(int classes, DspModel::SpeakerClass speakerClass)
{
    return (classes & int(speakerClass)) != 0 ? Choosable : Qt::NoItemFlags;
}

} // namespace

FilterTypeListModel::FilterTypeListModel(int speakerType, QObject *parent)
    : AbstractFilterListModel(speakerType, parent)
{
    addItem(SpeakerModel::NoFilter, QT_TRANSLATE_NOOP("QAbstractListModel", "None"), "None");
    addItem(SpeakerModel::LowPass, QT_TRANSLATE_NOOP("QAbstractListModel", "Low Pass"), "Low-Pass Filter");
    addItem(SpeakerModel::HighPass, QT_TRANSLATE_NOOP("QAbstractListModel", "High Pass"), "High-Pass Filter");
    addItem(SpeakerModel::BandPass, QT_TRANSLATE_NOOP("QAbstractListModel", "Band Pass"), "Band-Pass Filter");
}

Qt::ItemFlags FilterTypeListModel::flags(const QModelIndex &index) const
{
    // A tweeter is left with None and High Pass, a subwoofer with None, Low Pass and Band Pass.
    const DspModel::SpeakerClass speakerClass = currentSpeakerClass();
    switch (rowOf(index)) {
    case SpeakerModel::NoFilter:
        return Choosable;
    case SpeakerModel::LowPass:
    case SpeakerModel::BandPass:
        return choosableFor(DspModel::Midrange | DspModel::Woofer | DspModel::SubWoofer, speakerClass);
    case SpeakerModel::HighPass:
        return choosableFor(DspModel::Tweeter | DspModel::Midrange | DspModel::Woofer, speakerClass);
    default:
        return Qt::NoItemFlags;
    }
}

FilterModelListModel::FilterModelListModel(int speakerType, QObject *parent)
    : AbstractFilterListModel(speakerType, parent)
{
    addItem(SpeakerModel::Butterworth, QT_TRANSLATE_NOOP("QAbstractListModel", "Butterworth"), "Butterworth");
    addItem(SpeakerModel::Chebyshev, QT_TRANSLATE_NOOP("QAbstractListModel", "Chebyshev"), "Chebyshev");
    addItem(SpeakerModel::Bessel, QT_TRANSLATE_NOOP("QAbstractListModel", "Bessel"), "Bessel");
    addItem(SpeakerModel::L_R, QT_TRANSLATE_NOOP("QAbstractListModel", "Linkwitz-Riley"), "Linkwitz-Riley");
    addItem(SpeakerModel::RBJ, QT_TRANSLATE_NOOP("QAbstractListModel", "Biquad"), "Biquad");
}

Qt::ItemFlags FilterModelListModel::flags(const QModelIndex &index) const
{
    const int row = rowOf(index);
    // Without this early return a negative row would count as choosable for a tweeter or midrange.
    if (row < 0)
        return Qt::NoItemFlags;
    // Woofers and subwoofers are crossed over by biquads only.
    if (row == SpeakerModel::RBJ)
        return Choosable;
    const DspModel::SpeakerClass speakerClass = currentSpeakerClass();
    return speakerClass == DspModel::Woofer || speakerClass == DspModel::SubWoofer ? Qt::NoItemFlags
                                                                                   : Choosable;
}
