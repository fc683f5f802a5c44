/*
 * Runs a child program with its standard input and output on two pipes. The caller writes the
 * input a byte at a time, while a reader thread passes output to the hooks until end of file,
 * reaps the child and reports its exit. An object serves for one run, since m_pid stays set after
 * the program has ended. As the hooks take the device's lock, the object must not be destroyed
 * with that lock held or from a hook: the destructor joins the reader.
 */
#include "sim_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

extern char **environ;

namespace vn::test {

SimPeer::~SimPeer()
{
    if (m_in >= 0)
        close(m_in);
    {
        std::lock_guard lock(m_pidMutex);
        if (m_pid > 0 && !m_exited)
            kill(m_pid, SIGKILL);
    }
    // The reader uses m_out and the hooks, so it must be finished before the descriptor is closed
    // and the folder removed.
    if (m_reader.joinable())
        m_reader.join();
    if (m_out >= 0)
        close(m_out);
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool SimPeer::start(const std::vector<std::string> &argv, SimPeerHooks hooks, const std::string &fileName,
                    const std::vector<uint8_t> &fileBytes)
{
    if (m_pid > 0)
        return false;
    m_hooks = std::move(hooks);
    std::string pattern = (std::filesystem::temp_directory_path() / "simpeer-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return false;
    // Set before the steps that can fail, so that the destructor removes the folder after a failed
    // start too.
    m_dir = pattern;
    if (!fileName.empty()) {
        std::ofstream out(m_dir / fileName, std::ios::binary);
        out.write(reinterpret_cast<const char *>(fileBytes.data()), std::streamsize(fileBytes.size()));
        if (!out)
            return false;
    }
    // A program that has exited must not take the process down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int toPeer[2];
    int fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromPeer, O_CLOEXEC) != 0) {
        close(toPeer[0]);
        close(toPeer[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 lose the close-on-exec flag, while the original pipe ends close
    // when the program is executed.
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, m_dir.c_str());
    std::vector<std::string> args = argv;
    std::vector<char *> raw;
    for (std::string &arg : args)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: with fromPeer[1] still open in this process, the
    // reader would never see end of file.
    close(toPeer[0]);
    close(fromPeer[1]);
    if (!spawned) {
        close(toPeer[1]);
        close(fromPeer[0]);
        return false;
    }
    m_pid = pid;
    m_in = toPeer[1];
    m_out = fromPeer[0];
    // Started last, because readLoop uses m_pid and m_out without a lock.
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

void SimPeer::input(uint8_t byte)
{
    if (m_in < 0)
        return;
    while (write(m_in, &byte, 1) < 0 && errno == EINTR) {
    }
}

void SimPeer::endOfInput()
{
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
}

void SimPeer::readLoop()
{
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        const ssize_t n = read(m_out, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m_hooks.output(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
    }
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the process unreaped, so its pid cannot be given to
    // another process yet. Once m_exited is set under the mutex the destructor no longer kills,
    // and the pid can be released by waitpid.
    waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT);
    {
        std::lock_guard lock(m_pidMutex);
        m_exited = true;
    }
    waitpid(m_pid, nullptr, 0);
    m_hooks.exited();
}

std::vector<uint8_t> SimPeer::file(const std::string &name) const
{
    std::ifstream in(m_dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace vn::test
