/*
 * Keeps one running start per site-data folder: a start takes an exclusive flock on a file named
 * after the folder with ".lock", and the holder then listens on a Unix socket named with ".sock".
 * A later start that finds the lock busy connects to that socket, sends a one-line present request
 * and waits for a one-line answer, through a StartWait whose waits a stop request can cut short.
 * claimOrPresent alternates claims and questions within one deadline, since the holder may end
 * meanwhile. InstanceLock removes its socket file before it lets go of the lock.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace lumeno {

namespace {

// Each side compares a whole message taken by a single recv, so a message that arrives split over
// two reads is not recognised.
constexpr std::string_view kPresentRequest = "present\n";
constexpr std::string_view kPresentAnswer = "ok\n";

// Both files sit beside the folder, not inside it: for /home/u/.local/share/app they are
// /home/u/.local/share/app.lock and /home/u/.local/share/app.sock.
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

// For a path of 108 bytes or more, opens the parent folder as an O_PATH descriptor and names the
// socket /proc/self/fd/N/name, which the kernel resolves through that descriptor. It returns false
// when there is no slash, the open fails, or even that form is too long. The descriptor is closed
// when `out` is destroyed, so `out` must outlive the bind, connect or unlink that uses its
// address.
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
    // Copies the terminating zero too; the size checks above leave room for it.
    std::memcpy(out.address.sun_path, usable.c_str(), usable.size() + 1);
    return true;
}

// Retries a poll that a signal interrupted, starting the full timeout again each time. It is true
// only when one of the requested events is reported, so a timeout, an error or a bare hangup gives
// false.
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
    // Non-blocking, so accept4 on it returns at once when no connection waits instead of holding
    // up the caller.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The chmod after bind limits the socket file to its owner; if any step fails, the descriptor
    // is closed and -1 is returned.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where.address), sizeof(where.address)) != 0 ||
        chmod(where.address.sun_path, 0600) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

InstanceLock::InstanceLock(int lockFd, std::string lockPath, std::string socketPath)
    : lockFd_(lockFd), lockPath_(std::move(lockPath)), socketPath_(std::move(socketPath)) {}

bool InstanceLock::listen() {
    // A socket already set up is kept, and one that failed is tried again on the next call.
    if (listenFd_ < 0) listenFd_ = openListener(socketPath_);
    return listenFd_ >= 0;
}

// The moved-from lock is left with -1 in both descriptors, so its destructor neither unlinks nor
// closes anything.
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
    // The accepted descriptor is not made non-blocking; the wait for the request is bounded by
    // waitFor's 200 ms instead, and recv uses MSG_DONTWAIT.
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
        // The request must arrive whole in the first read of at most 16 bytes. The answer is sent
        // on a best-effort basis, and a failed send does not change the result.
        if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == kPresentRequest) {
            present = true;
            (void)send(fd, kPresentAnswer.data(), kPresentAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    close(fd);
    return present;
}

std::variant<InstanceLock, AlreadyRunning, std::string> InstanceClaim::lockOnly(const std::string& siteFolder) {
    const std::string lockPath = lockPathFor(siteFolder);
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. The file itself is never
    // removed: the lock belongs to the open descriptor and ends when it is closed, also when the
    // process dies.
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return "cannot open " + lockPath + ": " + std::strerror(errno);
    int rc;
    do {
        rc = flock(lockFd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        close(lockFd);
        // EWOULDBLOCK is the one error that means another holder; any other error becomes text.
        if (error == EWOULDBLOCK) return AlreadyRunning{};
        return "cannot lock " + lockPath + ": " + std::strerror(error);
    }
    return InstanceLock(lockFd, lockPath, socketPathFor(siteFolder));
}

std::variant<InstanceLock, AlreadyRunning, std::string> InstanceClaim::claim(const std::string& siteFolder) {
    auto claimed = lockOnly(siteFolder);
    // Without the socket the program still runs; only a later start cannot bring the window up.
    if (auto* lock = std::get_if<InstanceLock>(&claimed)) lock->listen();
    return claimed;
}

// GLib's monotonic clock counts microseconds.
std::chrono::milliseconds MainContextWait::now() { return std::chrono::milliseconds(g_get_monotonic_time() / 1000); }

StartWait::Wake MainContextWait::wait(int fd, short events, std::chrono::milliseconds atMost) {
    // Iterating the context runs the signal watches, which is how a signal reaches this wait.
    if (stopRequested_()) return Wake::Stopped;
    GMainContext* context = g_main_context_default();
    struct Flags {
        bool ready = false;
        bool timedOut = false;
    } flags;
    // A negative time left is clamped to 0, which lets the timer fire on the next iteration.
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(atMost.count(), 0)));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            static_cast<Flags*>(data)->timedOut = true;
            return G_SOURCE_REMOVE;
        },
        &flags, nullptr);
    g_source_attach(timer, context);
    GSource* watch = nullptr;
    if (fd >= 0) {
        // HUP and ERR are added, so a peer that closes or fails also wakes the wait as Ready; the
        // caller's recv then tells the cases apart.
        watch = g_unix_fd_source_new(fd, static_cast<GIOCondition>(events | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(watch, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                                  static_cast<Flags*>(data)->ready = true;
                                  return G_SOURCE_REMOVE;
                              }),
                              &flags, nullptr);
        g_source_attach(watch, context);
    }
    while (!flags.ready && !flags.timedOut && !stopRequested_()) g_main_context_iteration(context, TRUE);
    // Both sources are destroyed even after they fired, because their callbacks point at the local
    // flags.
    for (GSource* source : {timer, watch}) {
        if (source == nullptr) continue;
        g_source_destroy(source);
        g_source_unref(source);
    }
    // A stop takes precedence over a ready descriptor or an expired timer.
    if (stopRequested_()) return Wake::Stopped;
    return flags.ready ? Wake::Ready : Wake::TimedOut;
}

AskOutcome askRunningInstanceToPresent(const std::string& siteFolder, StartWait& wait,
                                       std::chrono::milliseconds atMost) {
    SocketAddress where;
    if (!fillAddress(socketPathFor(siteFolder), where)) return AskOutcome::NoAnswer;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return AskOutcome::NoAnswer;
    AskOutcome outcome = AskOutcome::NoAnswer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where.address), sizeof(where.address)) != 0) {
        // No file yet, or one that nothing listens on yet: the first start is between its lock and its socket.
        if (errno == ENOENT || errno == ECONNREFUSED) outcome = AskOutcome::NoSocket;
    } else if (send(fd, kPresentRequest.data(), kPresentRequest.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(kPresentRequest.size())) {
        // A short or failed send leaves NoAnswer without waiting.
        switch (wait.wait(fd, POLLIN, atMost)) {
            case StartWait::Wake::Ready: {
                char buffer[8];
                const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                // A connection closed without a word is no answer.
                if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == kPresentAnswer) {
                    outcome = AskOutcome::Answered;
                }
                break;
            }
            case StartWait::Wake::Stopped:
                outcome = AskOutcome::Stopped;
                break;
            case StartWait::Wake::TimedOut:
                break;
        }
    }
    close(fd);
    return outcome;
}

ClaimOutcome claimOrPresent(const std::string& siteFolder, StartWait& wait, const AskToPresent& ask) {
    // One deadline covers every try, so the NoSocket retries never stretch the total past
    // kAnswerWait.
    const auto deadline = wait.now() + kAnswerWait;
    for (;;) {
        auto claim = InstanceClaim::claim(siteFolder);
        if (auto* lock = std::get_if<InstanceLock>(&claim)) return std::move(*lock);
        if (auto* error = std::get_if<std::string>(&claim)) return std::move(*error);
        // After 4990 ms of retries, left is 10 ms and the next question waits at most that long;
        // once left reaches zero, the result is NoAnswer without asking again.
        const auto left = deadline - wait.now();
        if (left <= std::chrono::milliseconds::zero()) return NoAnswer{};
        switch (ask(siteFolder, wait, left)) {
            case AskOutcome::Answered:
                return Presented{};
            case AskOutcome::Stopped:
                return Stopped{};
            case AskOutcome::NoAnswer: {
                // The holder may have ended after our claim; then its lock is free now.
                auto last = InstanceClaim::claim(siteFolder);
                if (auto* lock = std::get_if<InstanceLock>(&last)) return std::move(*lock);
                if (auto* error = std::get_if<std::string>(&last)) return std::move(*error);
                return NoAnswer{};
            }
            case AskOutcome::NoSocket:
                // The pause lasts 20 ms or whatever remains of the deadline, whichever is less,
                // and then the loop tries the claim again before asking.
                if (wait.wait(-1, 0, std::min<std::chrono::milliseconds>(kSocketRetryPause, deadline - wait.now())) ==
                    StartWait::Wake::Stopped) {
                    return Stopped{};
                }
                break;
        }
    }
}

}  // namespace lumeno
