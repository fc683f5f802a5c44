#include "screens/channel_eq_screen.h"

#include "ui_channel_eq_screen.h"

#include "editors/equalizer_editor_form.h"
#include "editors/filter_editor_form.h"
#include "model/dsp_model.h"
#include "scenes/speaker_selector.h"

class ChannelEqScreenPrivate
{
public:
    SpeakerSelector *speakerSelector = nullptr;
    EqualizerEditorForm *equalizerEditorForm = nullptr;
    FilterEditorForm *filterEditorForm = nullptr;
};

ChannelEqScreen::ChannelEqScreen(QWidget *parent)
    : AbstractScreen(parent)
    , ui(new Ui_ChannelEqScreen)
    , d(new ChannelEqScreenPrivate)
{
    ui->setupUi(this);
    d->speakerSelector = new SpeakerSelector(0, this);
    d->equalizerEditorForm = new EqualizerEditorForm(1, this);
    d->filterEditorForm = new FilterEditorForm(this);

    ui->rightLayout->insertWidget(0, d->filterEditorForm, 1);
    ui->leftLayout->insertWidget(1, d->speakerSelector, 1, Qt::AlignHCenter);
    ui->eqLayout->addWidget(d->equalizerEditorForm, 0);
    ui->leftLine->show();
    // Moving one speaker to another output can leave another speaker without
    // one and make a third current: the selector then redraws every label
    // with its channel number, as after a tune is loaded.
    connect(vndsp::model::DspModel::instance(), &vndsp::model::DspModel::speakerMappingChanged,
            d->speakerSelector, &SpeakerSelector::reset);
}

ChannelEqScreen::~ChannelEqScreen()
{
    delete d;
    delete ui;
}

void ChannelEqScreen::onDspConnected(bool) {}

void ChannelEqScreen::showEvent(QShowEvent *)
{
    d->equalizerEditorForm->show();
}
