#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>

namespace vnlua {

// The shell commands one engine started (os.execute, io.popen). Each runs in
// a process group of its own, so that ending the engine ends the command
// with everything it started, and each is reaped by the engine: nothing a
// script started outlives it, as a process or as a zombie.
class ChildProcesses
{
public:
    ChildProcesses() = default;
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses &) = delete;
    ChildProcesses &operator=(const ChildProcesses &) = delete;

    // Starts "/bin/sh -c command" in a new process group. childFd, when not
    // -1, becomes the child's descriptor targetFd (0 or 1). Returns the pid,
    // or -1 with errno set (EINTR once the processes were ended: a stopping
    // engine starts nothing).
    pid_t spawn(const std::string &command, int childFd = -1, int targetFd = -1);
    // Waits for the child to end and reaps it; the wait status, or -1.
    int wait(pid_t pid);
    // Reaps the children that have ended, without waiting.
    void reapEnded();
    // Kills every child's process group and refuses new children until
    // reopen; the children are reaped by wait, reapEnded or endAll.
    void killAll();
    // killAll, then reaps every child.
    void endAll();
    void reopen();

private:
    std::mutex m_mutex;
    std::set<pid_t> m_children;
    bool m_closed = false;
};

} // namespace vnlua
