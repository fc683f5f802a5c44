#include "sim_flash.h"

#include "sim_mdi_frame.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

extern char **environ;

namespace vn::test {

namespace {

constexpr uint16_t CmdFlashProgress = 0x200;
constexpr uint16_t CmdFlashStart = 0x201;

std::vector<uint8_t> progressPayload(uint16_t kind, uint32_t value)
{
    return SimPayload().u16(kind).u32(value).data();
}

} // namespace

SimFlash::SimFlash(SimFlashHooks hooks)
    : m_hooks(std::move(hooks))
{}

SimFlash::~SimFlash()
{
    if (m_in >= 0) {
        close(m_in);
    }
    {
        std::lock_guard lock(m_pidMutex);
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
        }
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_out >= 0) {
        close(m_out);
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool SimFlash::start()
{
    // One flash per device object: a second start while one runs is refused.
    if (m_active || m_pid > 0) {
        m_hooks.sendFrame(CmdFlashStart, {0});
        return false;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "simflash-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        m_hooks.sendFrame(CmdFlashStart, {0});
        return false;
    }
    m_dir = pattern;
    // rz that has exited must not take the process down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int toPeer[2];
    int fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(fromPeer, O_CLOEXEC) != 0) {
        close(toPeer[0]);
        close(toPeer[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, m_dir.c_str());
    char rz[] = "rz", quiet[] = "-q";
    char *argv[] = {rz, quiet, nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toPeer[0]);
    close(fromPeer[1]);
    if (!spawned) {
        close(toPeer[1]);
        close(fromPeer[0]);
        m_hooks.sendFrame(CmdFlashStart, {0});
        return false;
    }
    m_pid = pid;
    m_in = toPeer[1];
    m_out = fromPeer[0];
    m_active = true;
    m_receiving = true;
    m_hooks.sendFrame(CmdFlashStart, {m_script.startResult});
    m_hooks.sendFrame(CmdFlashProgress, progressPayload(m_script.uploadMode ? 1 : 0, 0));
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

void SimFlash::input(uint8_t byte)
{
    if (!m_receiving || m_in < 0) {
        return;
    }
    while (write(m_in, &byte, 1) < 0 && errno == EINTR) {
    }
}

void SimFlash::endOfInput()
{
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
}

// rz's output goes to the host; once rz ends, the device reports the rest of
// its script.
void SimFlash::readLoop()
{
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        const ssize_t n = read(m_out, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + n);
        m_hooks.locked([&] { m_hooks.sendRaw(bytes); });
    }
    siginfo_t info{};
    waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT);
    {
        std::lock_guard lock(m_pidMutex);
        m_exited = true;
    }
    waitpid(m_pid, nullptr, 0);
    m_hooks.locked([this] {
        m_receiving = false;
        for (const auto &[kind, value] : m_script.afterUpload) {
            m_hooks.sendFrame(CmdFlashProgress, progressPayload(kind, value));
        }
        m_active = false;
    });
}

std::vector<uint8_t> SimFlash::image() const
{
    std::ifstream in(m_dir / "update", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace vn::test
