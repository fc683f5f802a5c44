/*
 * Shows one gain box per enabled input group of the current vehicle and passes values between
 * these widgets and the DSP model. A connected signal drops the rows, rebuilds them if a device is
 * there and then reads the values; profileChanged and loaded reread the values into the rows that
 * exist. Edits take the other way, from a box or the delay slider to the model's setters. Values
 * read from the model are set with the widget's signals blocked, so a refresh is not written back
 * as an edit.
 */
#include "editors/input_gains_form.h"

#include "ui_input_gains_form.h"

#include "catalogue/product_definition.h"
#include "connect/abstract_connect.h"
#include "model/dsp_model.h"
#include "scenes/scene_connection.h"
#include "widgets/editable_spin_box.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <map>

using vndsp::model::DspModel;

// Holds plain pointers to the row widgets, which are children of the form. Whoever deletes such a
// widget must also take its pointer out of the containers here.
class InputGainsFormPrivate
{
public:
    explicit InputGainsFormPrivate(InputGainsForm *q)
        : q(q)
    {}

    void buildInputRows();
    void removeRows();
    void refreshValues();
    void addRow(const QString &name, int input);
    void onSliderDelay(int tenths);
    void onBoxDelay(double milliseconds);

    InputGainsForm *const q;
    // Each row's gain box and the input (1 to 64) it edits.
    std::map<QDoubleSpinBox *, int> gainBoxes;
    // One or two labels for each row, so the size of this list is not the number of rows;
    // gainBoxes gives that.
    std::vector<QLabel *> rowLabels;
    bool analog = false;
};

namespace {

// The width is fixed at 60 so that the gain boxes line up whatever the length of the names.
QLabel *makeRowLabel(QWidget *parent, const QString &text)
{
    auto *label = new QLabel(text, parent);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label->setMinimumSize(60, 0);
    label->setMaximumSize(60, 1000);
    return label;
}

} // namespace

void InputGainsFormPrivate::removeRows()
{
    // The grid holds each row's box layouts and spacer besides the widgets:
    // take them all out, or the next rows would sit on top of stale items.
    QGridLayout *grid = q->ui->inputGainGridLayout;
    // takeAt(0) moves the later items down, so the loop ends when the grid is empty. Deleting a
    // layout frees its nested layouts and spacers but not the widgets in it, hence the two loops
    // that follow.
    while (QLayoutItem *item = grid->takeAt(0))
        delete item;
    for (QLabel *label : rowLabels)
        delete label;
    for (const auto &[box, input] : gainBoxes)
        delete box;
    // Both containers hold dangling pointers by now. They must be emptied before refreshValues
    // walks gainBoxes or addRow takes its size as the next row.
    rowLabels.clear();
    gainBoxes.clear();
}

void InputGainsFormPrivate::buildInputRows()
{
    // Every build starts from an empty grid, so a repeated connect does not
    // add the same inputs twice.
    removeRows();
    vndsp::connect::AbstractConnect *connection = sceneConnection();
    if (!connection->isConnected())
        return;
    const VehicleDefinition *vehicle = connection->currentVehicle();
    if (!vehicle)
        return;
    // Groups that are enabled, disabled and enabled again give the rows 0 and 1 the inputs 1 and
    // 3.
    int input = 0;
    for (const InputGroup &group : vehicle->inputGroups) {
        ++input; // a disabled group keeps its input number
        // The name is passed with its length, so it need not end in a NUL.
        if (group.enabled)
            addRow(QString::fromUtf8(group.name.data(), static_cast<qsizetype>(group.name.size())), input);
    }
}

void InputGainsFormPrivate::addRow(const QString &name, int input)
{
    const int r = static_cast<int>(gainBoxes.size());

    auto *box = new EditableDoubleSpinBox(q);
    box->setObjectName(QStringLiteral("inputGainDoubleSpinBox"));
    box->setSuffix(QStringLiteral(" dB"));
    box->setDecimals(1);
    box->setRange(DspModel::MinInputGainDb, DspModel::MaxInputGainDb);
    box->setSingleStep(DspModel::instance()->version() < 202 ? 0.5 : 0.1);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    box->setMinimumSize(90, 0);
    box->setMaximumSize(90, 1000);

    auto *labels = new QVBoxLayout;
    labels->setSpacing(0);
    QLabel *label = makeRowLabel(q, name);
    labels->addWidget(label);
    rowLabels.push_back(label);
    // A name with slashes is spread over two small labels: "A/B" becomes "A/" above "B", and
    // "A/B/C" becomes "A/" above "B/C". "N/A" is a text of its own and stays whole.
    const QStringList parts = name.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() >= 2 && name != QLatin1String("N/A")) {
        const QString small = QStringLiteral("*{font-size: 10px;}");
        label->setStyleSheet(small);
        label->setText(parts[0] + QLatin1Char('/'));
        QLabel *second =
            makeRowLabel(q, parts.size() >= 3 ? parts[1] + QLatin1Char('/') + parts[2] : parts[1]);
        second->setStyleSheet(small);
        labels->addWidget(second);
        rowLabels.push_back(second);
    }

    auto *row = new QHBoxLayout;
    row->addLayout(labels);
    row->addWidget(box);
    // Just the left cell of a grid line gets the stretching spacer, which keeps the two columns
    // apart.
    if (r % 2 == 0)
        row->addSpacerItem(new QSpacerItem(20, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    gainBoxes[box] = input;
    q->ui->inputGainGridLayout->addLayout(row, r / 2, r % 2);
    box->show();

    // Queued, and reading the box when it runs; the box is the context, so a
    // write still pending when the rows go is dropped with its box.
    QObject::connect(
        box, &EditableDoubleSpinBox::valueChangedAndEditingDone, box,
        [box, input] { DspModel::instance()->setInputGain(input, box->value(), -1); }, Qt::QueuedConnection);
}

// Walks the existing rows only, so after a connect the rows have to be built first.
void InputGainsFormPrivate::refreshValues()
{
    DspModel *model = DspModel::instance();
    for (const auto &[box, input] : gainBoxes) {
        const QSignalBlocker blocker(box);
        box->setValue(model->inputGain(input, -1));
    }
    const float delay = model->monoDelay(-1);
    {
        const QSignalBlocker blocker(q->ui->delaySlider);
        // The slider counts whole tenths: a delay of 2.5 is position 25.
        q->ui->delaySlider->setValue(static_cast<int>(delay * 10.0f));
    }
    const QSignalBlocker blocker(q->ui->delayDoubleSpinBox);
    q->ui->delayDoubleSpinBox->setValue(delay);
}

void InputGainsFormPrivate::onSliderDelay(int tenths)
{
    const double milliseconds = tenths / 10.0;
    {
        // With the box's signals blocked, onBoxDelay does not run as well and the model is written
        // once for each slider move.
        const QSignalBlocker blocker(q->ui->delayDoubleSpinBox);
        q->ui->delayDoubleSpinBox->setValue(milliseconds);
    }
    DspModel::instance()->setMonoDelay(static_cast<float>(milliseconds), -1);
}

void InputGainsFormPrivate::onBoxDelay(double milliseconds)
{
    {
        const QSignalBlocker blocker(q->ui->delaySlider);
        q->ui->delaySlider->setValue(static_cast<int>(milliseconds * 10));
    }
    // The model gets the box's own value, not the slider's whole tenths.
    DspModel::instance()->setMonoDelay(static_cast<float>(milliseconds), -1);
}

InputGainsForm::InputGainsForm(QWidget *parent)
    : InputGainsForm(0, parent)
{}

InputGainsForm::InputGainsForm(int analog, QWidget *parent)
    : AnimatedWidget(parent)
    , ui(new Ui_InputGainsForm)
    , d(new InputGainsFormPrivate(this))
{
    d->analog = analog != 0;
    ui->setupUi(this);

    // On a disconnect the rows go and the delay widgets keep what they last showed.
    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this, [this](bool connected) {
        d->buildInputRows();
        if (connected)
            d->refreshValues();
    });
    DspModel *model = DspModel::instance();
    connect(model, &DspModel::profileChanged, this, [this] { d->refreshValues(); });
    connect(model, &DspModel::loaded, this, [this] { d->refreshValues(); });
    connect(ui->delaySlider, &QSlider::valueChanged, this, [this](int value) { d->onSliderDelay(value); });
    connect(ui->delayDoubleSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
            [this](double value) { d->onBoxDelay(value); });
    // No rows exist yet at this point, so this sets just the two delay widgets.
    d->refreshValues();
}

InputGainsForm::~InputGainsForm()
{
    // Neither object owns the row widgets; the base class destructor deletes them as children of
    // the form.
    delete d;
    delete ui;
}

void InputGainsForm::setAnalogInputs(bool analog)
{
    d->analog = analog;
    if (analog) {
        ui->titleLabel->setText(QStringLiteral("Analog") + QStringLiteral(" Inputs"));
        ui->delayPanel->setVisible(false);
        return;
    }
    ui->titleLabel->setText(QStringLiteral("Digital") + QStringLiteral(" Inputs"));
    ui->delayPanel->setVisible(DspModel::instance()->version() >= 101);
}
