/*
 * Builds a title row over a scroll area and opens or closes the area by running three height
 * animations in parallel. The title button's checked state is the open state, and a click sets the
 * direction and starts the group. setContentLayout measures the content and gives the animations
 * their ranges, so it has to run before the first opening.
 */
#include "widgets/collapsible_widget.h"

#include <QFrame>
#include <QGridLayout>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

class CollapsibleWidgetPrivate
{
public:
    QGridLayout *mainLayout = nullptr;
    QToolButton *toggleButton = nullptr;
    QFrame *headerLine = nullptr;
    QParallelAnimationGroup *toggleAnimation = nullptr;
    QScrollArea *contentArea = nullptr;
    int animationDuration = 200;
};

CollapsibleWidget::CollapsibleWidget(QWidget *parent, QWidget *content, const QString &title,
                                     int animationDuration, bool collapsed)
    : QWidget(parent)
    , d(std::make_unique<CollapsibleWidgetPrivate>())
{
    d->animationDuration = animationDuration;
    setStyleSheet(QStringLiteral("QWidget { background: transparent; border: none; }\n"
                                 "QToolButton { border: none; font: 24px \"Segoe UI\"; }"));

    d->toggleButton = new QToolButton(this);
    d->headerLine = new QFrame(this);
    d->toggleAnimation = new QParallelAnimationGroup(this);
    d->contentArea = new QScrollArea(this);
    d->mainLayout = new QGridLayout;

    d->toggleButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    d->toggleButton->setArrowType(Qt::RightArrow);
    d->toggleButton->setText(QStringLiteral(" ") + title);
    d->toggleButton->setCheckable(true);
    d->toggleButton->setChecked(false);
    d->toggleButton->setCursor(Qt::PointingHandCursor);

    d->headerLine->setFrameShape(QFrame::HLine);
    d->headerLine->setFrameShadow(QFrame::Sunken);
    d->headerLine->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    d->contentArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    d->contentArea->setMaximumHeight(0);
    d->contentArea->setMinimumHeight(0);

    // setContentLayout finds these by position: those before the last get the heights of the whole
    // widget, the last gets those of the area. Another order would mix up the ranges.
    d->toggleAnimation->addAnimation(new QPropertyAnimation(this, "minimumHeight"));
    d->toggleAnimation->addAnimation(new QPropertyAnimation(this, "maximumHeight"));
    d->toggleAnimation->addAnimation(new QPropertyAnimation(d->contentArea, "maximumHeight"));

    d->mainLayout->setVerticalSpacing(0);
    d->mainLayout->setContentsMargins(0, 0, 0, 0);
    d->mainLayout->addWidget(d->toggleButton, 0, 0, 1, 1, Qt::AlignLeft);
    d->mainLayout->addWidget(d->headerLine, 0, 2, 1, 1);
    d->mainLayout->addWidget(d->contentArea, 1, 0, 1, 3);
    setLayout(d->mainLayout);

    connect(
        d->toggleButton, &QToolButton::clicked, this,
        [this](bool checked) {
            d->toggleButton->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
            // The direction comes first: a stopped group starts from the end that belongs to its
            // direction, while a running one ignores start() and just carries on the new way.
            d->toggleAnimation->setDirection(checked ? QAbstractAnimation::Forward
                                                     : QAbstractAnimation::Backward);
            d->toggleAnimation->start();
        },
        Qt::DirectConnection);

    if (content) {
        auto *contentLayout = new QVBoxLayout;
        contentLayout->addWidget(content);
        setContentLayout(contentLayout);
    }

    if (!collapsed) {
        // setChecked does not emit clicked, so the signal is sent by hand to run the handler
        // above; with content given, its ranges are already set by now.
        d->toggleButton->setChecked(true);
        emit d->toggleButton->clicked(true);
    }
}

CollapsibleWidget::~CollapsibleWidget() = default;

void CollapsibleWidget::setContentLayout(QLayout *layout)
{
    // A widget refuses a second layout, so the old one has to go first. The new one must not be
    // null: its size hint is read below.
    delete d->contentArea->layout();
    d->contentArea->setLayout(layout);

    // For a closed panel with a title 30 pixels high and content of 100, this gives 30 - 0 = 30:
    // the widget then runs from 30 to 130 and the area from 0 to 100.
    const int collapsedHeight = sizeHint().height() - d->contentArea->maximumHeight();
    const int contentHeight = layout->sizeHint().height();
    const int last = d->toggleAnimation->animationCount() - 1;
    for (int i = 0; i < last; ++i) {
        auto *animation = static_cast<QPropertyAnimation *>(d->toggleAnimation->animationAt(i));
        animation->setDuration(d->animationDuration);
        animation->setStartValue(collapsedHeight);
        animation->setEndValue(collapsedHeight + contentHeight);
    }
    auto *contentAnimation = static_cast<QPropertyAnimation *>(d->toggleAnimation->animationAt(last));
    contentAnimation->setDuration(d->animationDuration);
    contentAnimation->setStartValue(0);
    contentAnimation->setEndValue(contentHeight);
}
