#include "widgets/crossfade_widget.h"

#include "base/debug_trace.h"

#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int fadeTime = 150;
constexpr int repaintInterval = 25;

// The trace marks where each overlay begins and ends, with the page it
// covers, so that someone driving the program from outside knows when a page
// takes input again (the overlay swallows the mouse while it shows).
void traceFade(const CrossfadeWidget *overlay, const char *what)
{
    debugTrace(overlay, std::string("Page crossfade ") + what + ": " +
                            overlay->parentWidget()->metaObject()->className());
}
} // namespace

class CrossfadeWidgetPrivate
{
public:
    QTimer *repaintTimer = nullptr;
    QTimer *fadeTimer = nullptr;
    QPixmap snapshot;
    double opacity = 255.0;
};

CrossfadeWidget::CrossfadeWidget(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<CrossfadeWidgetPrivate>())
{
    Q_ASSERT(parent);
    setAttribute(Qt::WA_DeleteOnClose);
    // An earlier overlay still on the page (hidden before it faded) is
    // superseded by this one: it ends now, or every return to the page would
    // leave one more overlay, with its timer and snapshot, waiting there.
    for (CrossfadeWidget *earlier : parent->findChildren<CrossfadeWidget *>(Qt::FindDirectChildrenOnly))
        if (earlier != this)
            earlier->end();
    show();

    d->repaintTimer = new QTimer(this);
    d->fadeTimer = new QTimer(this);
    connect(d->repaintTimer, &QTimer::timeout, this, &CrossfadeWidget::tick, Qt::DirectConnection);
    d->fadeTimer->setSingleShot(true);
    d->fadeTimer->start(fadeTime);
    d->repaintTimer->start(repaintInterval);

    // Asking for the window id gives the parent a native window of its own,
    // which is what the screen grab needs.
    if (QScreen *shownOn = screen())
        d->snapshot = shownOn->grabWindow(parent->winId(), 0, 0, -1, -1);
    resize(parent->size());
    traceFade(this, "started");
}

CrossfadeWidget::~CrossfadeWidget() = default;

double CrossfadeWidget::opacity() const
{
    return d->opacity;
}

void CrossfadeWidget::tick()
{
    if (d->opacity <= 0 && parentWidget()->isVisible())
        end();
    else
        update();
}

void CrossfadeWidget::end()
{
    // No tick may come between the close and the deletion: one end each.
    d->repaintTimer->stop();
    traceFade(this, "ended");
    close();
}

void CrossfadeWidget::paintEvent(QPaintEvent *)
{
    // A coarse timer may be due up to 5 % late, so the time left can exceed
    // the fade time at first; the opacity stays on its 0 to 255 scale.
    const int remaining = std::min(d->fadeTimer->remainingTime(), fadeTime);
    d->opacity = remaining > 0 ? remaining / double(fadeTime) * 255.0 : 0.0;
    QPainter painter(this);
    painter.setOpacity(d->opacity / 255.0);
    painter.drawPixmap(rect(), d->snapshot);
}
