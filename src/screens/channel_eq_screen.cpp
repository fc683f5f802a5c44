#include "screens/channel_eq_screen.h"

#include "ui_channel_eq_screen.h"

#include "widgets/animated_widget.h"

class ChannelEqScreenPrivate
{
public:
    // TODO(forms): the speaker selector (mode 0), the channel equalizer
    // editor (mode 1) and the filter editor take these places once they exist.
    QWidget *speakerSelector = nullptr;
    QWidget *equalizerEditorForm = nullptr;
    QWidget *filterEditorForm = nullptr;
};

ChannelEqScreen::ChannelEqScreen(QWidget *parent)
    : AbstractScreen(parent)
    , ui(new Ui_ChannelEqScreen)
    , d(new ChannelEqScreenPrivate)
{
    ui->setupUi(this);
    d->speakerSelector = new QWidget(this);
    d->speakerSelector->setObjectName(QStringLiteral("SpeakerSelector"));
    d->equalizerEditorForm = new AnimatedWidget(this);
    d->equalizerEditorForm->setObjectName(QStringLiteral("EqualizerEditorForm"));
    d->filterEditorForm = new AnimatedWidget(this);
    d->filterEditorForm->setObjectName(QStringLiteral("FilterEditorForm"));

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
