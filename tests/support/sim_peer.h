#pragma once

// One lrzsz program as the simulated device's side of a ZMODEM transfer:
// spawned in a fresh folder (removed with the object), its input fed byte by
// byte from the link, its output forwarded to the host by a reader thread.
// When the program ends, the reader runs the exit hook.
//
// Threading: start, input and endOfInput run with the device locked; the
// reader thread calls the hooks, which take the device's lock themselves.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

struct SimPeerHooks
{
    // Output bytes of the program, for the host.
    std::function<void(const std::vector<uint8_t> &bytes)> output;
    // The program has ended (called once, from the reader thread).
    std::function<void()> exited;
};

class SimPeer
{
public:
    SimPeer() = default;
    ~SimPeer();
    SimPeer(const SimPeer &) = delete;
    SimPeer &operator=(const SimPeer &) = delete;

    // Creates the folder and, when given, writes the file into it first;
    // false when the folder or the program cannot be made.
    bool start(const std::vector<std::string> &argv, SimPeerHooks hooks, const std::string &fileName = {},
               const std::vector<uint8_t> &fileBytes = {});
    bool running() const { return m_pid > 0; }
    void input(uint8_t byte);
    // Closes the program's input, so that it stops at once.
    void endOfInput();
    // A file in the program's folder (empty when absent).
    std::vector<uint8_t> file(const std::string &name) const;

private:
    void readLoop();

    SimPeerHooks m_hooks;
    std::filesystem::path m_dir;
    int m_in = -1;
    int m_out = -1;
    int m_pid = -1;
    std::mutex m_pidMutex; // guards m_exited against the destructor's kill
    bool m_exited = false;
    std::thread m_reader;
};

} // namespace vn::test
