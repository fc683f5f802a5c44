#pragma once

#include <functional>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

class QSplashScreen;
class QWidget;

// The start-up and shut-down of the program, in the order the program's
// objects depend on each other. All on the GUI thread.
namespace vn::app {

// The whole program: creates the application from the command line (it has
// no options of its own), starts up, runs the event loop and shuts down.
// Returns 0 whatever the event loop returned.
int runApplication(int &argc, char **argv);

// How the process's memory is served, for every part of the program: set
// first by setupApplication, before any part of the program is made, and
// changed by no library.
//
// A page change renders pages into images of one to a few megabytes that
// live for a frame or a fade. Once one such mapped block is freed, the C
// library raises its mapping threshold above it, and the next ones come from
// the heap, where the holes they leave keep about 10 MB resident after the
// first few opens of a tune from another page. A fixed threshold keeps every
// block from 1 MB up in a mapping of its own, returned when freed.
inline void setMemoryPolicy()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

// Sets the memory policy and the application's names, version, organisation
// and palette. The names come before the settings store, whose location
// derives from them.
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
