#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vnlua {

// The shell commands one engine started (os.execute, io.popen).
//
// They run under a supervisor: a small process of the engine's own that
// starts each command and adopts whatever the command leaves behind (it is a
// child subreaper), so background jobs, new sessions and double forks stay
// within its reach. Ending the engine ends all of it; so does the program's
// end, however it comes, since the supervisor then loses its link to the
// program. Commands inherit no descriptor of the program beyond their own
// 0 to 2. A write to a command that has ended raises SIGPIPE: the program's
// start-up ignores that signal, so the writer sees EPIPE.
class ChildProcesses
{
public:
    ChildProcesses();
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses &) = delete;
    ChildProcesses &operator=(const ChildProcesses &) = delete;

    // A started command, never the same number twice: a pid may come back
    // once the supervisor has reaped it, while the engine still knows it.
    using Command = long long;

    // Starts "/bin/sh -c command" in a new process group. childFd, when not
    // -1, becomes the child's descriptor targetFd (0 or 1). Returns the
    // command, or -1 with errno set (EINTR once the processes were ended: a
    // stopping engine starts nothing).
    Command spawn(const std::string &command, int childFd = -1, int targetFd = -1);
    // Waits for the command to end; its wait status, or -1.
    int wait(Command command);
    // Forgets the commands that have ended, without waiting.
    void reapEnded();
    // Kills one command's process group.
    void kill(Command command);
    // Kills every command with everything it started and refuses new
    // commands until reopen; does not wait.
    void killAll();
    // killAll, then waits for every command and ends the supervisor.
    void endAll();
    // For an engine given up while it may still be inside: kills every
    // command, forgets them and lets the supervisor go (its socket closes,
    // and it exits once it has ended what is left), without waiting. Returns
    // the supervisor's pid for the caller to reap, or -1.
    pid_t release();
    void reopen();

private:
    struct Child;
    bool startSupervisor();
    bool request(int kind, pid_t pid);

    std::mutex m_mutex;
    std::map<Command, std::shared_ptr<Child>> m_children;
    Command m_lastCommand = 0;
    bool m_closed = false;
    bool m_released = false;
    int m_control = -1;
    pid_t m_supervisor = -1;
};

} // namespace vnlua
