#include "app/start_window.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    vn::app::setupApplication();
    vn::app::StartWindow window;
    window.show();
    return app.exec();
}
