#include "app/main_window.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <iostream>

namespace {
MainWindow *g_mainWindow = nullptr;
}

MainWindow *MainWindow::instance()
{
    return g_mainWindow;
}

MainWindow *MainWindow::create()
{
    if (g_mainWindow)
        std::cerr << "Cannot instantiate Singleton again!" << std::endl;
    else
        g_mainWindow = new MainWindow;
    g_mainWindow->initialize();
    return g_mainWindow;
}

MainWindow::MainWindow()
    : QMainWindow(nullptr)
{
    // The names the application style sheet gives the window's backgrounds.
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto *centralLayout = new QVBoxLayout(central);
    auto *main = new QWidget(central);
    main->setObjectName(QStringLiteral("mainWidget"));
    main->setAttribute(Qt::WA_StyledBackground);
    centralLayout->addWidget(main);
    auto *layout = new QVBoxLayout(main);
    m_title = new QLabel(main);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setText(tr("%1 %2").arg(QApplication::applicationName(), QApplication::applicationVersion()));
    QFont font = m_title->font();
    font.setPointSize(font.pointSize() * 2);
    m_title->setFont(font);
    layout->addWidget(m_title);
    setCentralWidget(central);
    setWindowTitle(QApplication::applicationName());
    resize(640, 400);
}

MainWindow::~MainWindow()
{
    if (g_mainWindow == this)
        g_mainWindow = nullptr;
}

void MainWindow::initialize() {}

QString MainWindow::titleText() const
{
    return m_title->text();
}
