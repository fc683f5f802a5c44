#include "app/application.h"

#include <csignal>

int main(int argc, char **argv)
{
    // A write to a pipe or socket whose reader has gone is an error the
    // writer handles, never the end of the program with an unsaved tune.
    std::signal(SIGPIPE, SIG_IGN);
    return vn::app::runApplication(argc, argv);
}
