#pragma once

#include "model/speaker_model.h"

#include <QAbstractListModel>
#include <QBrush>
#include <QCoreApplication>
#include <QList>
#include <QSize>
#include <QString>

#include <memory>

// One row of a filter list: the tool tip (shown as written), the enum value
// the row stands for and the display text (translated when the list is built).
struct FilterListItem
{
    QString toolTip;
    int value = 0;
    QString text;
};

// A fixed list of filter choices for a combo box. Row i holds the enum value i,
// so a combo box index is the value itself. Whether a row can be chosen
// depends on the class of the DSP model's current speaker, asked afresh on
// every flags query: the list follows the current speaker without any model
// signal, since the combo box asks again whenever it lays out or paints.
template <typename T> class AbstractFilterListModel : public QAbstractListModel
{
public:
    ~AbstractFilterListModel() override = default;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        (void)parent;
        return int(items->size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() < 0 || index.row() >= items->size())
            return {};
        const FilterListItem &item = items->at(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return item.text;
        case Qt::ToolTipRole:
            return item.toolTip;
        case Qt::ForegroundRole:
            // A row that can be chosen keeps the view's own text colour.
            if (flags(index) == Qt::NoItemFlags)
                return QBrush(Qt::darkGray, Qt::SolidPattern);
            return {};
        case Qt::SizeHintRole:
            return QSize(22, 22);
        case Qt::UserRole:
            return item.value;
        default:
            return {};
        }
    }

    int speakerType() const { return type; }

protected:
    AbstractFilterListModel(int speakerType, QObject *parent)
        : QAbstractListModel(parent)
        , items(std::make_unique<QList<FilterListItem>>())
        , type(speakerType)
    {}

    // The texts are translated in the context of the list model base: the
    // template has no translation context of its own.
    void addItem(T value, const char *text, const char *toolTip)
    {
        items->append(FilterListItem{QString::fromLatin1(toolTip), int(value),
                                     QCoreApplication::translate("QAbstractListModel", text)});
    }

    // The class of the current speaker; NoClass while there is none.
    static vndsp::model::DspModel::SpeakerClass currentSpeakerClass()
    {
        const vndsp::model::SpeakerModel *speaker = vndsp::model::DspModel::instance()->currentSpeaker();
        return speaker ? speaker->speakerClass() : vndsp::model::DspModel::NoClass;
    }

    // The row of an index inside the list, or -1.
    int rowOf(const QModelIndex &index) const
    {
        return index.isValid() && index.row() >= 0 && index.row() < items->size() ? index.row() : -1;
    }

    const std::unique_ptr<QList<FilterListItem>> items;

private:
    // Kept as given; the rows ask for the current speaker instead.
    const int type;
};

// The crossover filter types None, Low Pass, High Pass and Band Pass.
class FilterTypeListModel : public AbstractFilterListModel<vndsp::model::SpeakerModel::FilterType>
{
public:
    FilterTypeListModel(int speakerType, QObject *parent);
    Qt::ItemFlags flags(const QModelIndex &index) const override;
};

// The filter designs Butterworth, Chebyshev, Bessel, Linkwitz-Riley and Biquad.
class FilterModelListModel : public AbstractFilterListModel<vndsp::model::SpeakerModel::FilterDesign>
{
public:
    FilterModelListModel(int speakerType, QObject *parent);
    Qt::ItemFlags flags(const QModelIndex &index) const override;
};
