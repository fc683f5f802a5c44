#include "scripting/child_processes.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace vnlua {

ChildProcesses::~ChildProcesses()
{
    endAll();
}

pid_t ChildProcesses::spawn(const std::string &command, int childFd, int targetFd)
{
    reapEnded();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (childFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, childFd, targetFd);
    // A group of its own, with the signal handling a shell expects: the
    // program's ignored or blocked signals are not the command's.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGCHLD, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string text = command;
    char *arguments[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    int error = 0;
    {
        // Under the mutex: killAll never misses a child started meanwhile.
        std::lock_guard guard(m_mutex);
        if (m_closed)
            error = EINTR;
        else
            error = posix_spawn(&pid, shell.c_str(), &actions, &attributes, arguments, environ);
        if (error == 0)
            m_children.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

int ChildProcesses::wait(pid_t pid)
{
    // Waited for without reaping first: until it is reaped the pid, and so
    // the group killAll signals, cannot belong to anyone else.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            break;
    }
    {
        std::lock_guard guard(m_mutex);
        if (m_children.erase(pid) == 0)
            return -1;
    }
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void ChildProcesses::reapEnded()
{
    std::lock_guard guard(m_mutex);
    for (auto it = m_children.begin(); it != m_children.end();) {
        int status = 0;
        if (waitpid(*it, &status, WNOHANG) != 0)
            it = m_children.erase(it);
        else
            ++it;
    }
}

void ChildProcesses::killAll()
{
    std::lock_guard guard(m_mutex);
    m_closed = true;
    for (const pid_t pid : m_children)
        kill(-pid, SIGKILL);
}

void ChildProcesses::endAll()
{
    killAll();
    std::vector<pid_t> pids;
    {
        std::lock_guard guard(m_mutex);
        for (const pid_t pid : m_children)
            pids.push_back(pid);
    }
    for (pid_t pid : pids)
        wait(pid);
}

void ChildProcesses::reopen()
{
    std::lock_guard guard(m_mutex);
    m_closed = false;
}

} // namespace vnlua
