#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace vnlua {
class State;
}

namespace vnluabind::widget {

// How a waited hand-over to the GUI thread ended.
enum class GuiWait {
    Done,
    // The item had not started within the start bound; it was withdrawn.
    TimedOut,
    // The waiter's State was asked to stop; an item not yet started was
    // withdrawn, a started one runs on without its waiter.
    Interrupted,
};

// The scripts' way to the GUI thread: their calls go through the one
// hand-over to that thread (vn::GuiHandOver), in order with the model's steps
// for the device, and are run by the GUI thread's event loop and by every
// GUI-side wait that serves (the State lock wait, waits for Lua-thread
// futures). On the GUI thread itself work runs at once.
//
// Items touch only Qt objects and values they own: they never take a State
// lock or wait for the Lua thread, and they hold Qt objects by QPointer.
class GuiExecutor
{
public:
    static GuiExecutor &instance();

    // How long a waited item may stay queued before it is withdrawn.
    static std::chrono::milliseconds startBound();
    static void setStartBound(std::chrono::milliseconds bound);

    // How long one pass of the event loop serves before it lets other events
    // in; each pass runs at least one item.
    static std::chrono::milliseconds eventSlice();
    static void setEventSlice(std::chrono::milliseconds slice);

    static bool onGuiThread();

    // Runs the work on the GUI thread: now when called there, else queued.
    void execute(std::function<void()> work);
    // Runs the work on the GUI thread and waits for its end: inline there,
    // else queued. A waiter holding a State lock (found with
    // vnlua::State::current) also ends its wait when that State stops.
    // abandoned runs on the GUI thread after a started work whose waiter left.
    GuiWait wait(std::function<void()> work, std::function<void()> abandoned = {});

    // Runs what is handed to the GUI thread, in order, until none is left; on
    // the GUI thread only. Returns how many ran. (The event loop's own pass
    // stops after a short slice and is asked again.)
    int serve();
    // On the GUI thread: serves what arrives until done() holds or the
    // deadline passes; true when done() held. done() is looked at after each
    // serving, and whatever else changes what it reads pokes.
    bool serveUntil(const std::function<bool()> &done, std::chrono::steady_clock::time_point deadline);
    // Wakes serveUntil to look at its condition again.
    void poke();

    // The calling thread's waits for the State's lock serve what is handed to
    // the GUI thread, woken by every hand-over: for the GUI thread, to which
    // the Lua thread hands work and waits while it holds the lock.
    void serveDuringLockWaits(vnlua::State &state);

    GuiExecutor(const GuiExecutor &) = delete;
    GuiExecutor &operator=(const GuiExecutor &) = delete;

private:
    GuiExecutor();
    ~GuiExecutor() = default;
};

// Makes a Qt object on the GUI thread and waits for it: the waited "create"
// form. On TimedOut or Interrupted the result is null, and an object that the
// GUI thread still makes after its waiter left is deleted there when it has
// no parent.
template <class T> T *createInGuiThread(std::function<T *()> make, GuiWait *outcome = nullptr)
{
    auto made = std::make_shared<QPointer<T>>();
    const GuiWait result = GuiExecutor::instance().wait([made, make = std::move(make)] { *made = make(); },
                                                        [made] {
                                                            if (*made && !(*made)->parent())
                                                                delete made->data();
                                                        });
    if (outcome)
        *outcome = result;
    return result == GuiWait::Done ? made->data() : nullptr;
}

// On the GUI thread: waits for a future of work posted to the State's Lua
// thread, serving the GUI thread's hand-over meanwhile. Ends at once when
// the State is asked to stop (the work may then never run), and at the
// deadline. True when the future is ready.
bool waitServing(
    vnlua::State &state, std::future<bool> &future,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

} // namespace vnluabind::widget
