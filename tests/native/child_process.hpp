#pragma once

// Waits on child processes that give up at a deadline: a child that hangs is killed and fails the
// test instead of holding up the suite. The deadlines guard against hangs; a sound run is far inside.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumeno::testing {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kChildDeadline{120};

// Kills the child, and with it its process group when it leads one (the engine's processes).
inline void killChild(pid_t pid) {
    if (getpgid(pid) == pid) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// The child's wait status; nullopt, with a test failure, when it had to be killed at the deadline.
inline std::optional<int> waitForChild(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "cannot wait for process " << pid << ": " << std::strerror(errno);
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "process " << pid << " was still running at its deadline and was killed";
            killChild(pid);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline std::optional<int> waitForChild(pid_t pid) { return waitForChild(pid, Clock::now() + kChildDeadline); }

// The exit status of a child that exited, else -1.
inline int exitStatus(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

struct Stream {
    int fd;
    std::string* text;
};

// Reads each descriptor up to its end, all at once so that none fills up, and closes them; false
// when the deadline came first.
inline bool readUntilEnd(std::vector<Stream> streams, Clock::time_point deadline) {
    std::vector<pollfd> open;
    for (const Stream& s : streams) open.push_back({s.fd, POLLIN, 0});
    char buffer[4096];
    std::size_t ended = 0;
    while (ended < streams.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = poll(open.data(), open.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || open[i].revents == 0) continue;
            const ssize_t got = read(open[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                streams[i].text->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                open[i].fd = -1;  // poll skips it from now on
                ++ended;
            }
        }
    }
    for (const Stream& s : streams) close(s.fd);
    return ended == streams.size();
}

}  // namespace lumeno::testing
