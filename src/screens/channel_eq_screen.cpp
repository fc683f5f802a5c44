#include "screens/channel_eq_screen.h"

#include "ui_channel_eq_screen.h"

#include "editors/equalizer_editor_form.h"
#include "editors/filter_editor_form.h"
#include "model/dsp_model.h"
#include "scenes/speaker_selector.h"

#include <QLabel>

class ChannelEqScreenPrivate
{
public:
    SpeakerSelector *speakerSelector = nullptr;
    EqualizerEditorForm *equalizerEditorForm = nullptr;
    FilterEditorForm *filterEditorForm = nullptr;
    // Under the car picture while the current speaker has no output: what
    // the page edits is kept in the tune but no output plays it.
    QLabel *noOutputLabel = nullptr;

    void showOutputState()
    {
        vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
        const vndsp::model::DspModel::SpeakerType type = model->currentSpeakerType();
        noOutputLabel->setVisible(model->currentSpeaker() && model->speakerChannel(type) < 0);
    }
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

    d->noOutputLabel = new QLabel(
        tr("No output: this speaker plays nowhere until it is mapped to one on the configuration page."),
        this);
    d->noOutputLabel->setObjectName(QStringLiteral("noOutputLabel"));
    d->noOutputLabel->setWordWrap(true);
    d->noOutputLabel->setAlignment(Qt::AlignCenter);
    d->noOutputLabel->setFixedWidth(240);
    // A wrapped label in a box layout is given the height of one line; the
    // style sheet's font, applied later, may need a line more.
    d->noOutputLabel->setMinimumHeight(d->noOutputLabel->heightForWidth(240) +
                                       d->noOutputLabel->fontMetrics().lineSpacing());
    // Beside the picture of the speaker it speaks of.
    ui->leftLayout->insertWidget(2, d->noOutputLabel, 0, Qt::AlignHCenter);
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    for (auto signal : {&vndsp::model::DspModel::currentSpeakerChanged, &vndsp::model::DspModel::loaded})
        connect(model, signal, this, [this] { d->showOutputState(); });
    connect(model, &vndsp::model::DspModel::speakerMappingChanged, this, [this] { d->showOutputState(); });
    connect(model, &vndsp::model::DspModel::profileChanged, this, [this] { d->showOutputState(); });
    d->showOutputState();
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
