/*
 * Sets the application's identity and palette, and builds a window that shows that identity. The
 * window reads the name and version back from QApplication once, while it is constructed, so
 * setupApplication has to run before that.
 */
#include "app/start_window.h"

#include "app/app_info.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

namespace vn::app {

void setupApplication()
{
    QApplication::setApplicationName(QString::fromLatin1(applicationName));
    QApplication::setApplicationVersion(QString::fromLatin1(applicationVersion));
    QApplication::setOrganizationName(QString::fromLatin1(organizationName));
    QApplication::setOrganizationDomain(QString::fromLatin1(organizationDomain));

    // Disabled text stays readable on the dark style; disabled bevels vanish.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(80, 80, 80));
    palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    // The palette changed above is a copy, so both colours take effect only with this call.
    QApplication::setPalette(palette);
}

StartWindow::StartWindow(QWidget *parent)
    : QMainWindow(parent)
{
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_title = new QLabel(central);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setText(tr("%1 %2").arg(QApplication::applicationName(), QApplication::applicationVersion()));
    QFont font = m_title->font();
    // Scales from the label's own font, so the title follows the default size: 9 points become 18.
    font.setPointSize(font.pointSize() * 2);
    m_title->setFont(font);
    layout->addWidget(m_title);
    setCentralWidget(central);
    setWindowTitle(QApplication::applicationName());
    resize(640, 400);
}

QString StartWindow::titleText() const
{
    return m_title->text();
}

} // namespace vn::app
