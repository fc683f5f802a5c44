#pragma once

#include <functional>
#include <memory>

class QSplashScreen;
class QWidget;

// The start-up and shut-down of the program, in the order the program's
// objects depend on each other. All on the GUI thread.
namespace vn::app {

// The whole program: creates the application from the command line (it has
// no options of its own), starts up, runs the event loop and shuts down.
// Returns 0 whatever the event loop returned.
int runApplication(int &argc, char **argv);

// Sets the application's names, version, organisation and palette. The
// names come before the settings store, whose location derives from them.
void setupApplication();

// Everything between the names and the main window: the settings store, the
// start-up options, fonts, resources, the style sheet and tool-tip style, the
// DSP model and the master-node controller, the update checker's device
// link, and the model option the settings decide.
void startServices();

// Wraps the current application style so that tool tips appear after 300 ms.
void installFastToolTipStyle();

// The program's look: its fonts and the families the style sheets ask for,
// the common resources, the style sheets and the tool-tip style.
void applyAppearance();

// Deletes the main window and the application-wide objects that exist, in
// the order: main window, start-up options, DSP model, master-node
// controller, settings store. An object that owns a worker thread stops and
// joins it when deleted, before the next one goes.
void shutDownServices();

// Shows the splash picture, with the window's icon, at the pixel ratio of the
// window's screen.
std::unique_ptr<QSplashScreen> showSplash(QWidget *window);

// Keeps the splash up for a fixed 250 ms without processing events, then
// shows the window and closes the splash as soon as the window is on screen.
// meanwhile, if given, runs at the start of the 250 ms, which it shortens by
// its own time (a meanwhile longer than the pause keeps the splash up until
// it returns).
void showAfterSplash(QWidget *window, QSplashScreen &splash, const std::function<void()> &meanwhile = {});

} // namespace vn::app
