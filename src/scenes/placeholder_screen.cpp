/*
 * Shows a centred white caption, filled with the page's runtime class name on each show event;
 * until the first one caption() is empty.
 */
#include "scenes/placeholder_screen.h"

#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

PlaceholderScreen::PlaceholderScreen(QWidget *parent)
    : AbstractScreen(parent)
    , m_caption(new QLabel(this))
{
    m_caption->setAlignment(Qt::AlignCenter);
    m_caption->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(m_caption);
}

QString PlaceholderScreen::caption() const
{
    return m_caption->text();
}

void PlaceholderScreen::onDspConnected(bool) {}

// metaObject() is virtual, so a derived page with Q_OBJECT shows its own name.
void PlaceholderScreen::showEvent(QShowEvent *event)
{
    // The class name is only known once the derived page is complete.
    m_caption->setText(QString::fromLatin1(metaObject()->className()));
    QWidget::showEvent(event);
}
