#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace lumeno {

namespace {

constexpr std::string_view kPresentRequest = "present\n";
constexpr std::string_view kPresentAnswer = "ok\n";

std::string lockPathFor(const std::string& siteFolder) { return siteFolder + ".lock"; }
std::string socketPathFor(const std::string& siteFolder) { return siteFolder + ".sock"; }

// sun_path holds 108 bytes; a longer path is reached through the folder's descriptor.
struct SocketAddress {
    sockaddr_un address{};
    int folderFd = -1;
    ~SocketAddress() {
        if (folderFd >= 0) close(folderFd);
    }
};

bool fillAddress(const std::string& path, SocketAddress& out) {
    out.address.sun_family = AF_UNIX;
    std::string usable = path;
    if (usable.size() >= sizeof(out.address.sun_path)) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        out.folderFd = open(path.substr(0, slash + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out.folderFd < 0) return false;
        usable = "/proc/self/fd/" + std::to_string(out.folderFd) + path.substr(slash);
        if (usable.size() >= sizeof(out.address.sun_path)) return false;
    }
    std::memcpy(out.address.sun_path, usable.c_str(), usable.size() + 1);
    return true;
}

bool waitFor(int fd, short events, int milliseconds) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, milliseconds);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & events) != 0;
}

int openListener(const std::string& socketPath) {
    SocketAddress where;
    if (!fillAddress(socketPath, where)) return -1;
    // Only the lock holder gets here, so a socket file left by a crashed start is stale.
    unlink(where.address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where.address), sizeof(where.address)) != 0 ||
        chmod(where.address.sun_path, 0600) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

InstanceLock::InstanceLock(int lockFd, int listenFd, std::string lockPath, std::string socketPath)
    : lockFd_(lockFd), listenFd_(listenFd), lockPath_(std::move(lockPath)), socketPath_(std::move(socketPath)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lockFd_(std::exchange(other.lockFd_, -1)),
      listenFd_(std::exchange(other.listenFd_, -1)),
      lockPath_(std::move(other.lockPath_)),
      socketPath_(std::move(other.socketPath_)) {}

InstanceLock::~InstanceLock() {
    if (listenFd_ >= 0) {
        SocketAddress where;
        if (fillAddress(socketPath_, where)) unlink(where.address.sun_path);
        close(listenFd_);
    }
    // The lock goes last, so no later start can meet our socket half removed.
    if (lockFd_ >= 0) close(lockFd_);
}

bool InstanceLock::acceptPresentRequest() const {
    if (listenFd_ < 0) return false;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    bool present = false;
    ucred peer{};
    socklen_t length = sizeof(peer);
    // Another user's process must not drive our window.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid() &&
        waitFor(fd, POLLIN, 200)) {
        char buffer[16];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == kPresentRequest) {
            present = true;
            (void)send(fd, kPresentAnswer.data(), kPresentAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    close(fd);
    return present;
}

std::variant<InstanceLock, AlreadyRunning, std::string> InstanceClaim::claim(const std::string& siteFolder) {
    const std::string lockPath = lockPathFor(siteFolder);
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return "cannot open " + lockPath + ": " + std::strerror(errno);
    int rc;
    do {
        rc = flock(lockFd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        close(lockFd);
        if (error == EWOULDBLOCK) return AlreadyRunning{};
        return "cannot lock " + lockPath + ": " + std::strerror(error);
    }
    const std::string socketPath = socketPathFor(siteFolder);
    // Without the socket the program still runs; only a later start cannot bring the window up.
    const int listenFd = openListener(socketPath);
    return InstanceLock(lockFd, listenFd, lockPath, socketPath);
}

bool askRunningInstanceToPresent(const std::string& siteFolder) {
    SocketAddress where;
    if (!fillAddress(socketPathFor(siteFolder), where)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where.address), sizeof(where.address)) == 0 &&
        send(fd, kPresentRequest.data(), kPresentRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kPresentRequest.size()) &&
        waitFor(fd, POLLIN, 5000)) {
        char buffer[8];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        answered = got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == kPresentAnswer;
    }
    close(fd);
    return answered;
}

std::variant<InstanceLock, Presented, NoAnswer, std::string> claimOrPresent(const std::string& siteFolder,
                                                                            const AskToPresent& ask) {
    auto outcome = [](std::variant<InstanceLock, AlreadyRunning, std::string> claim)
        -> std::variant<InstanceLock, Presented, NoAnswer, std::string> {
        if (auto* lock = std::get_if<InstanceLock>(&claim)) return std::move(*lock);
        if (auto* error = std::get_if<std::string>(&claim)) return std::move(*error);
        return NoAnswer{};
    };
    auto first = InstanceClaim::claim(siteFolder);
    if (!std::holds_alternative<AlreadyRunning>(first)) return outcome(std::move(first));
    if (ask(siteFolder)) return Presented{};
    // No answer may mean the holder ended after our claim; then its lock is free now.
    return outcome(InstanceClaim::claim(siteFolder));
}

}  // namespace lumeno
