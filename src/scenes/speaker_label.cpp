#include "scenes/speaker_label.h"

#include "model/speaker_model.h"
#include "scenes/speaker_label_pictures.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTransform>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

const QString mutedSuffix = QStringLiteral(" [MUTED]");
constexpr double dimmedOpacity = 0.6;

// The speaker pictures face the cabin: left speakers as drawn, right ones
// turned round, subwoofers and headrests to the rear, the centre forward.
qreal rotationOf(DspModel::SpeakerType type)
{
    switch (type) {
    case DspModel::FrontRightTweeter:
    case DspModel::FrontRightMidrange:
    case DspModel::FrontRightWoofer:
    case DspModel::RearRightTweeter:
    case DspModel::RearRightMidrange:
    case DspModel::RearRightWoofer:
        return 180;
    case DspModel::LeftSubWoofer:
    case DspModel::RightSubWoofer:
    case DspModel::HeadrestLeftTweeter:
    case DspModel::HeadrestRightTweeter:
        return 270;
    case DspModel::CenterMidrange:
    case DspModel::CenterTweeter:
        return 90;
    default:
        return 0;
    }
}

// Where the mute mark sits on a picture of w x h device pixels, for a mark
// of mw x mh: near the cone's edge that faces away from the cabin.
QPoint muteMarkOffset(DspModel::SpeakerType type, int w, int h, int mw, int mh)
{
    switch (type) {
    case DspModel::FrontLeftTweeter:
    case DspModel::RearLeftTweeter:
        return {-2, 7};
    case DspModel::FrontLeftMidrange:
    case DspModel::RearLeftMidrange:
        return {0, h - mh - 1};
    case DspModel::FrontLeftWoofer:
    case DspModel::RearLeftWoofer:
        return {2, h - mh - 4};
    case DspModel::FrontRightTweeter:
    case DspModel::RearRightTweeter:
        return {w - mw + 2, h - mh};
    case DspModel::FrontRightMidrange:
    case DspModel::RearRightMidrange:
        return {w - mw, h - mh - 1};
    case DspModel::FrontRightWoofer:
    case DspModel::RearRightWoofer:
        return {w - mw, h - mh - 4};
    case DspModel::LeftSubWoofer:
    case DspModel::RightSubWoofer:
        return {4, h - mh - 1};
    case DspModel::CenterMidrange:
    case DspModel::CenterTweeter:
        return {2, 2};
    case DspModel::HeadrestLeftTweeter:
    case DspModel::HeadrestRightTweeter:
        return {-2, 3};
    default:
        return {0, h - mh};
    }
}

// The mute mark in device pixels of a screen with the given ratio.
QPixmap scaledMuteMark(qreal ratio)
{
    QPixmap mark(QString::fromLatin1(SpeakerLabelPictures::Mute));
    mark.setDevicePixelRatio(ratio);
    return mark.scaled(static_cast<int>(mark.width() * ratio), static_cast<int>(mark.height() * ratio),
                       Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QPixmap withMark(const QPixmap &picture, const QPixmap &mark, QPoint at)
{
    QPixmap out = picture;
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(at, mark);
    return out;
}

} // namespace

class SpeakerLabelPrivate
{
public:
    explicit SpeakerLabelPrivate(SpeakerLabel *q)
        : q(q)
    {}

    SpeakerLabel *const q;
    QPointer<SpeakerModel> speakerModel;
    QPointer<QLabel> channelLabel;
    bool selected = false;
    bool shown = false;
    bool initialised = false;
    int outputChannel = -1;
    int selectorMode = 0;
    DspModel::SpeakerType speakerType = DspModel::NoSpeaker;
    QPixmap normalPixmap;
    QPixmap dimmedPixmap;
    QPixmap highlightPixmap;
    QPixmap highlightMutedPixmap;
    QPixmap normalMutedPixmap;

    bool hidesUnused() const { return selectorMode == 0 || selectorMode == 1; }

    void updatePixmap()
    {
        const SpeakerModel *speaker = DspModel::instance()->speaker(speakerType, -1);
        const bool muted = speaker && speaker->mute();
        const QPixmap *picture = nullptr;
        if (selected) {
            picture = muted ? &highlightMutedPixmap : &highlightPixmap;
        } else if (shown) {
            picture = muted ? &normalMutedPixmap : &normalPixmap;
        } else {
            if (channelLabel)
                channelLabel->hide();
            if (hidesUnused())
                return;
            picture = &dimmedPixmap;
        }
        q->setPixmap(*picture);
        q->update();
    }

    // Writes the speaker's channel number; an unmapped speaker's is empty.
    void writeChannel()
    {
        const int channel = DspModel::instance()->speakerChannel(speakerType);
        if (channel >= 0)
            outputChannel = channel;
        if (channelLabel)
            channelLabel->setText(channel >= 0 ? QString::number(channel + 1) : QString());
    }

    void follow(SpeakerModel *speaker)
    {
        if (speakerModel)
            QObject::disconnect(speakerModel, &SpeakerModel::muteChanged, q,
                                &SpeakerLabel::onModelMuteChanged);
        speakerModel = speaker;
        if (speaker)
            QObject::connect(speaker, &SpeakerModel::muteChanged, q, &SpeakerLabel::onModelMuteChanged,
                             Qt::UniqueConnection);
    }
};

SpeakerLabel::SpeakerLabel(QWidget *parent)
    : ClickableLabel(parent)
    , d(std::make_unique<SpeakerLabelPrivate>(this))
{}

SpeakerLabel::~SpeakerLabel() = default;

void SpeakerLabel::setSelectorMode(int mode)
{
    d->selectorMode = mode;
}

void SpeakerLabel::setChannelLabel(QLabel *label)
{
    d->channelLabel = label;
}

DspModel::SpeakerType SpeakerLabel::speakerType() const
{
    return d->speakerType;
}

bool SpeakerLabel::isShown() const
{
    return d->shown;
}

bool SpeakerLabel::isSelected() const
{
    return d->selected;
}

void SpeakerLabel::setShown(bool shown)
{
    if (shown == d->shown && d->initialised) {
        if (!d->selected)
            return;
        d->selected = false;
        d->updatePixmap();
        if (d->hidesUnused())
            setVisible(shown);
        return;
    }
    d->shown = shown;
    d->selected = false;
    d->initialised = true;
    d->updatePixmap();
    if (shown) {
        d->writeChannel();
        if (d->channelLabel)
            d->channelLabel->show();
    } else if (d->channelLabel) {
        d->channelLabel->hide();
    }
    if (d->hidesUnused())
        setVisible(shown);
}

void SpeakerLabel::setSelected(bool selected)
{
    if (selected == d->selected && d->initialised)
        return;
    d->selected = selected;
    d->initialised = true;
    d->updatePixmap();
    if (!selected && !d->shown && d->hidesUnused())
        hide();
}

void SpeakerLabel::updateChannelLabel()
{
    d->writeChannel();
}

void SpeakerLabel::updatePixmaps(DspModel::SpeakerType type)
{
    d->speakerType = type;
    const qreal screenRatio = screen() ? screen()->devicePixelRatio() : 1.0;
    const QPixmap normalMark = scaledMuteMark(screenRatio);
    const QPixmap highlightMark = scaledMuteMark(screenRatio);

    // A grab fills the label with its window colour first; the pictures lie
    // over the cabin and must stay clear around the speaker.
    QPalette clear = palette();
    clear.setBrush(QPalette::Window, Qt::transparent);
    setPalette(clear);

    const QTransform turn = QTransform().rotate(rotationOf(type));
    const QRect whole(0, 0, -1, -1);
    setPixmap(QPixmap(QString::fromLatin1(SpeakerLabelPictures::Highlight))
                  .transformed(turn, Qt::FastTransformation));
    d->highlightPixmap = grab(whole);

    setPixmap(QPixmap(QString::fromLatin1(SpeakerLabelPictures::Speaker))
                  .transformed(turn, Qt::FastTransformation));
    auto *effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(dimmedOpacity);
    setGraphicsEffect(effect);
    d->dimmedPixmap = grab(whole);
    effect->setOpacity(1.0);
    d->normalPixmap = grab(whole);
    setGraphicsEffect(nullptr);

    const QPoint device = muteMarkOffset(type, d->normalPixmap.width(), d->normalPixmap.height(),
                                         normalMark.width(), normalMark.height());
    const qreal ownRatio = devicePixelRatioF();
    const QPoint at(static_cast<int>(device.x() * (1.0 / ownRatio)),
                    static_cast<int>(device.y() * (1.0 / ownRatio)));
    d->highlightMutedPixmap = withMark(d->highlightPixmap, highlightMark, at);
    d->normalMutedPixmap = withMark(d->normalPixmap, normalMark, at);

    DspModel *model = DspModel::instance();
    d->follow(model->speaker(type, -1));
    connect(model, &DspModel::profileChanged, this, &SpeakerLabel::onProfileChanged, Qt::UniqueConnection);
}

void SpeakerLabel::onModelMuteChanged(bool mute)
{
    d->updatePixmap();
    QString tip = toolTip();
    if (mute) {
        if (!tip.contains(mutedSuffix))
            setToolTip(tip + mutedSuffix);
    } else if (tip.contains(mutedSuffix)) {
        setToolTip(tip.remove(mutedSuffix));
    }
}

void SpeakerLabel::onProfileChanged()
{
    d->follow(DspModel::instance()->speaker(d->speakerType, -1));
    d->updatePixmap();
}
