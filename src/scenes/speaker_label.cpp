/*
 * Draws and switches the pictures of one speaker position. updatePixmaps() must come first: it
 * sets the type, takes five pictures from a process-wide cache and starts following the speaker's
 * mute and the profile. After that setShown(), setSelected() and the model's signals change the
 * state, and updatePixmap() picks the picture that fits it. The cache turns, scales and marks the
 * source images once per key, so labels with equal keys share pixmap data.
 */
#include "scenes/speaker_label.h"

#include "model/speaker_model.h"
#include "scenes/speaker_label_pictures.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTransform>

#include <map>
#include <tuple>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// The leading space belongs to the suffix, so taking it off leaves the rest of the tip as it was.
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
    // Takes NoSpeaker as well as the left speakers.
    default:
        return 0;
    }
}

// Where the mute mark sits on a picture of w x h device pixels, for a mark
// of mw x mh: near the cone's edge that faces away from the cabin.
QPoint muteMarkOffset(DspModel::SpeakerType type, int w, int h, int mw, int mh)
{
    // The result is in device pixels from the top left corner. For a right midrange on a 60 x 40
    // picture with a 16 x 16 mark it is {44, 23}; a negative x lets the mark run over the left
    // edge, where it is cut off.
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

QPixmap withMark(const QPixmap &picture, const QPixmap &mark, QPoint at)
{
    // A shallow copy that detaches when painted on, so the unmarked picture stays as it is.
    QPixmap out = picture;
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(at, mark);
    return out;
}

// The five pictures of a label.
struct SpeakerPictures
{
    QPixmap normal;
    QPixmap dimmed;
    QPixmap highlight;
    QPixmap highlightMuted;
    QPixmap normalMuted;
};

// What a label's pictures depend on: its speaker position (turn and mark
// place), its size and contents, and the pixel ratios of the label and of
// its screen.
struct PictureKey
{
    int type;
    QSize size;
    QRect contents;
    qreal ratio;
    qreal screenRatio;

    // The order std::map needs. It must compare every field: labels that differ only in one left
    // out would be given the same pictures.
    bool operator<(const PictureKey &other) const
    {
        return std::tuple(type, size.width(), size.height(), contents.x(), contents.y(), contents.width(),
                          contents.height(), ratio, screenRatio) <
               std::tuple(other.type, other.size.width(), other.size.height(), other.contents.x(),
                          other.contents.y(), other.contents.width(), other.contents.height(), other.ratio,
                          other.screenRatio);
    }
};

// Every selector shows the same speakers: the source pictures are loaded
// once and each label's pictures are drawn once per key, then shared by the
// labels of every selector. Dropped with the application, before the
// pixmaps would outlive it.
class PictureCache
{
public:
    static PictureCache &instance()
    {
        // Made on first use, which needs an existing QApplication for the pixmaps and for the
        // connection below. Resetting the pointer after the delete lets a later application in the
        // same process start with a new cache.
        static PictureCache *cache = nullptr;
        if (!cache) {
            cache = new PictureCache;
            QObject::connect(qApp, &QObject::destroyed, [] {
                delete cache;
                cache = nullptr;
            });
        }
        return *cache;
    }

    const QPixmap &speaker() const { return m_speaker; }

    // The reference stays valid as further keys are added, since map nodes do not move and no
    // entry is erased; it ends with the cache.
    const SpeakerPictures &pictures(const PictureKey &key)
    {
        auto found = m_pictures.find(key);
        if (found == m_pictures.end()) {
            // The selectors are built before they are first shown: the
            // pictures only the drawn states use wait until then.
            if (m_highlight.isNull()) {
                m_highlight = QPixmap(QString::fromLatin1(SpeakerLabelPictures::Highlight));
                m_mute = QPixmap(QString::fromLatin1(SpeakerLabelPictures::Mute));
            }
            found = m_pictures.emplace(key, draw(key)).first;
        }
        return found->second;
    }

private:
    PictureCache()
        : m_speaker(QString::fromLatin1(SpeakerLabelPictures::Speaker))
    {}

    // The source turned to face the cabin, as the label shows it with
    // scaled contents, on a clear picture of the label's size: the cabin
    // shows through around the speaker.
    static QPixmap labelPicture(const QPixmap &source, const PictureKey &key, qreal opacity)
    {
        const auto type = static_cast<DspModel::SpeakerType>(key.type);
        // The turns are multiples of 90 degrees, so the fast transformation only rearranges pixels
        // and loses no sharpness.
        const QImage turned =
            source.transformed(QTransform().rotate(rotationOf(type)), Qt::FastTransformation).toImage();
        // Scaled straight to device pixels, so a 40 x 40 contents area at ratio 2 gets an 80 x 80
        // image. The aspect ratio is given up to fill the area, as scaled contents would.
        const QImage scaled =
            turned.scaled(key.contents.size() * key.ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPixmap out(key.size * key.ratio);
        // Must be set before the painter starts: the painter then works in label coordinates, and
        // key.contents can be used without scaling.
        out.setDevicePixelRatio(key.ratio);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        painter.setOpacity(opacity);
        painter.drawImage(QRectF(key.contents), scaled);
        return out;
    }

    // The mute mark in device pixels of a screen with the given ratio.
    QPixmap scaledMuteMark(qreal ratio) const
    {
        // A 20 pixel wide mark becomes 30 pixels wide at ratio 1.5.
        QPixmap mark = m_mute;
        mark.setDevicePixelRatio(ratio);
        return mark.scaled(static_cast<int>(mark.width() * ratio), static_cast<int>(mark.height() * ratio),
                           Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    // Needs the highlight and mute sources, which pictures() loads before calling it.
    SpeakerPictures draw(const PictureKey &key) const
    {
        SpeakerPictures p;
        p.highlight = labelPicture(m_highlight, key, 1.0);
        p.normal = labelPicture(m_speaker, key, 1.0);
        p.dimmed = labelPicture(m_speaker, key, dimmedOpacity);

        const QPixmap mark = scaledMuteMark(key.screenRatio);
        const QPoint device = muteMarkOffset(static_cast<DspModel::SpeakerType>(key.type), p.normal.width(),
                                             p.normal.height(), mark.width(), mark.height());
        // The offset was worked out in device pixels but is painted in the picture's logical
        // coordinates, so it is divided by the ratio and cut towards zero: 23 at ratio 2 becomes
        // 11.
        const QPoint at(static_cast<int>(device.x() * (1.0 / key.ratio)),
                        static_cast<int>(device.y() * (1.0 / key.ratio)));
        p.highlightMuted = withMark(p.highlight, mark, at);
        p.normalMuted = withMark(p.normal, mark, at);
        return p;
    }

    QPixmap m_speaker;
    QPixmap m_highlight;
    QPixmap m_mute;
    std::map<PictureKey, SpeakerPictures> m_pictures;
};

} // namespace

class SpeakerLabelPrivate
{
public:
    explicit SpeakerLabelPrivate(SpeakerLabel *q)
        : q(q)
    {}

    SpeakerLabel *const q;
    // Both pointers turn null when their object is deleted elsewhere, which the checks before each
    // use rely on.
    QPointer<SpeakerModel> speakerModel;
    QPointer<QLabel> channelLabel;
    bool selected = false;
    bool shown = false;
    // False until the first setShown() or setSelected(). It lets that first call through even when
    // it asks for the default state, so the picture and visibility are set at least once.
    bool initialised = false;
    int outputChannel = -1;
    int selectorMode = 0;
    DspModel::SpeakerType speakerType = DspModel::NoSpeaker;
    // The five pictures are null until updatePixmaps() has run; choosing one earlier would clear
    // the label.
    QPixmap normalPixmap;
    QPixmap dimmedPixmap;
    QPixmap highlightPixmap;
    QPixmap highlightMutedPixmap;
    QPixmap normalMutedPixmap;

    bool hidesUnused() const { return selectorMode == 0 || selectorMode == 1; }

    // Selection wins over shown, and the dimmed picture has no muted form. A position without a
    // speaker counts as not muted.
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
            // The old picture may stay, as the label is hidden in these modes.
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
        // Channels count from 0 in the model and from 1 on the label: channel 0 is written as "1",
        // a negative one as empty text.
        const int channel = DspModel::instance()->speakerChannel(speakerType);
        if (channel >= 0)
            outputChannel = channel;
        if (channelLabel)
            channelLabel->setText(channel >= 0 ? QString::number(channel + 1) : QString());
    }

    // Drops the previous speaker's signal first, so a speaker of an earlier profile can no longer
    // change this label. Null is allowed and leaves the label following none.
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

QPixmap SpeakerLabel::speakerPicture()
{
    return PictureCache::instance().speaker();
}

// Only stores the mode; it takes effect at the next change of state.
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
    // With the shown state unchanged, only a selection is left to undo, so the channel text is not
    // written again. A selected label that is not shown goes back to hidden in modes 0 and 1.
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
    // Cleared before updatePixmap(), which would otherwise still choose a highlighted picture.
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
    // In modes 0 and 1 the selection was the last reason to keep this label visible.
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
    // Without a screen the mark is scaled for a ratio of 1.
    const qreal screenRatio = screen() ? screen()->devicePixelRatio() : 1.0;
    // The size is part of the key and is read here, so a label resized or moved to a screen of
    // another ratio keeps its old pictures until this runs again.
    const SpeakerPictures &pictures =
        PictureCache::instance().pictures({type, size(), contentsRect(), devicePixelRatioF(), screenRatio});
    // These only replace the stored pictures; the label itself changes at the next updatePixmap().
    d->highlightPixmap = pictures.highlight;
    d->normalPixmap = pictures.normal;
    d->dimmedPixmap = pictures.dimmed;
    d->highlightMutedPixmap = pictures.highlightMuted;
    d->normalMutedPixmap = pictures.normalMuted;

    DspModel *model = DspModel::instance();
    d->follow(model->speaker(type, -1));
    // The method may run many times for one label; the unique connection keeps onProfileChanged()
    // from running more than once per signal.
    connect(model, &DspModel::profileChanged, this, &SpeakerLabel::onProfileChanged, Qt::UniqueConnection);
}

void SpeakerLabel::onModelMuteChanged(bool mute)
{
    // Reads the mute state from the model again; the argument decides only the tool tip.
    d->updatePixmap();
    QString tip = toolTip();
    if (mute) {
        // The check keeps a repeated mute signal from adding the suffix twice.
        if (!tip.contains(mutedSuffix))
            setToolTip(tip + mutedSuffix);
    } else if (tip.contains(mutedSuffix)) {
        setToolTip(tip.remove(mutedSuffix));
    }
}

void SpeakerLabel::onProfileChanged()
{
    // Another profile may hold a different speaker object for the same type, so it is looked up
    // again and followed before the picture is chosen.
    d->follow(DspModel::instance()->speaker(d->speakerType, -1));
    d->updatePixmap();
}
