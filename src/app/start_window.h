#pragma once

#include <QMainWindow>

class QLabel;

namespace vn::app {

// Applies the application's names and palette to the running QApplication.
void setupApplication();

// The first window of the program: the application name and version.
class StartWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit StartWindow(QWidget *parent = nullptr);

    QString titleText() const;

private:
    QLabel *m_title = nullptr;
};

} // namespace vn::app
