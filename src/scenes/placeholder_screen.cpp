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

void PlaceholderScreen::onDspConnected(bool bConnected)
{
    m_connected = bConnected;
    updateCaption();
}

void PlaceholderScreen::showEvent(QShowEvent *event)
{
    // The class name is only known once the derived page is complete.
    updateCaption();
    QWidget::showEvent(event);
}

void PlaceholderScreen::updateCaption()
{
    m_caption->setText(QStringLiteral("%1\n%2").arg(QString::fromLatin1(metaObject()->className()),
                                                    m_connected ? tr("device connected") : tr("no device")));
}
