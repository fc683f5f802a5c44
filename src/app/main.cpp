#include "app/application.h"
#include "platform/termination_signals.h"

#include <csignal>

int main(int argc, char **argv)
{
    // A write to a pipe or socket whose reader has gone is an error the
    // writer handles, never the end of the program with an unsaved tune.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: a termination signal then waits for a device
    // job the connection holds, and what the libraries registered for that
    // end (the device's private folder) goes with the program.
    vn::platform::handleTerminationSignals();
    return vn::app::runApplication(argc, argv);
}
