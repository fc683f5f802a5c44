#pragma once

#include <functional>

namespace vn::platform {

// How the program ends on a termination signal (SIGTERM, SIGINT, SIGHUP,
// SIGQUIT). This is the process's policy: the program's start-up installs it
// once, before it starts any thread; a library only registers what it needs
// done at that end. A signal that someone else handles or ignores by then is
// left to them.
//
// On a handled signal the registered clean-ups run and the process ends as
// the signal asks. While a hold says a job runs, the end waits for it on a
// thread of its own: the program says so on standard error and calls the
// hold's wait, which returns when the job ended or at its own bound. Any
// second signal, of whichever kind, runs the clean-ups and ends the program
// at once.
void handleTerminationSignals();

// Runs before the process ends by a handled signal, from the signal handler
// or the thread that waited for a job: only async-signal-safe calls. Up to
// eight clean-ups; false when there is no room left.
bool addTerminationCleanup(void (*cleanup)());

// A file the program makes for the user under a name of its own (a save's
// temporary file, a download's part) until it takes its place whole: a
// handled termination signal removes it. The name is held before the file
// can exist (then created exclusively) and let go once the file is in its
// place or removed, so that no moment leaves it behind. Up to 16 at a time;
// 0 when there is no room left (the file is then not covered) or the path
// is too long. Only a process's own files are removed: a forked child's end
// leaves its parent's.
int holdFileAtTermination(const char *path);
void releaseFileAtTermination(int held);

// The job whose end a signal waits for. One owner at a time; an empty busy
// or wait clears the hold, but only for the owner that set it, and waits for
// a wait under way. The thread that waits starts with the first hold of a
// process that handles the signals: a process that holds nothing ends at
// once from the handler, and a forked child that holds nothing starts no
// thread.
void setTerminationHold(const void *owner, std::function<bool()> busy, std::function<void()> wait);

} // namespace vn::platform
