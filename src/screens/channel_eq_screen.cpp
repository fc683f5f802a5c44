#include "screens/channel_eq_screen.h"

#include "ui_channel_eq_screen.h"

#include "editors/equalizer_editor_form.h"
#include "editors/filter_editor_form.h"

class ChannelEqScreenPrivate
{
public:
    // TODO(forms): the speaker selector (mode 0) takes this place once it exists.
    QWidget *speakerSelector = nullptr;
    EqualizerEditorForm *equalizerEditorForm = nullptr;
    FilterEditorForm *filterEditorForm = nullptr;
};

ChannelEqScreen::ChannelEqScreen(QWidget *parent)
    : AbstractScreen(parent)
    , ui(new Ui_ChannelEqScreen)
    , d(new ChannelEqScreenPrivate)
{
    ui->setupUi(this);
    d->speakerSelector = new QWidget(this);
    d->speakerSelector->setObjectName(QStringLiteral("SpeakerSelector"));
    d->equalizerEditorForm = new EqualizerEditorForm(1, this);
    d->filterEditorForm = new FilterEditorForm(this);

    ui->rightLayout->insertWidget(0, d->filterEditorForm, 1);
    ui->leftLayout->insertWidget(1, d->speakerSelector, 1, Qt::AlignHCenter);
    ui->eqLayout->addWidget(d->equalizerEditorForm, 0);
    ui->leftLine->show();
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
