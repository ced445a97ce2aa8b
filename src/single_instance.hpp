#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>

namespace lumeno {

// Keeps a second start off the site data while a first one runs: an flock'ed file beside the
// site-data folder, and a Unix socket through which a later start asks for the window.
class InstanceLock {
public:
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

    // Descriptor to watch for present requests, or -1 when the socket could not be set up.
    int listenDescriptor() const noexcept { return listenFd_; }

    // Sets up the socket of a lock taken without one; false when it cannot be.
    bool listen();

    // Takes one waiting connection; true when it was a present request from this user.
    bool acceptPresentRequest() const;

    const std::string& lockPath() const noexcept { return lockPath_; }

private:
    friend struct InstanceClaim;
    InstanceLock(int lockFd, std::string lockPath, std::string socketPath);
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string lockPath_;
    std::string socketPath_;
};

struct AlreadyRunning {};

struct InstanceClaim {
    // The lock with its socket. The parent of the site-data folder must exist.
    static std::variant<InstanceLock, AlreadyRunning, std::string> claim(const std::string& siteFolder);
    // The lock alone, as a start holds it until it has bound its socket.
    static std::variant<InstanceLock, AlreadyRunning, std::string> lockOnly(const std::string& siteFolder);
};

// What a second start waits with: its clock, and waits that a stop request cuts short.
class StartWait {
public:
    enum class Wake { Ready, TimedOut, Stopped };
    virtual ~StartWait() = default;
    virtual std::chrono::milliseconds now() = 0;
    // Until `fd` shows `events` (fd < 0: for the time alone), the time is up, or a stop is asked for.
    virtual Wake wait(int fd, short events, std::chrono::milliseconds atMost) = 0;
};

// Waits on GLib's default main context, where the watches of the termination signals run.
class MainContextWait final : public StartWait {
public:
    explicit MainContextWait(std::function<bool()> stopRequested) : stopRequested_(std::move(stopRequested)) {}
    std::chrono::milliseconds now() override;
    Wake wait(int fd, short events, std::chrono::milliseconds atMost) override;

private:
    std::function<bool()> stopRequested_;
};

// How long a second start waits, all told, for the first one's answer; and its pause between
// tries while the first has its lock but not yet its socket.
inline constexpr std::chrono::milliseconds kAnswerWait{5000};
inline constexpr std::chrono::milliseconds kSocketRetryPause{20};

enum class AskOutcome {
    Answered,  // the running start shows its window
    NoSocket,  // nothing listens yet
    NoAnswer,  // connected, but no "ok"
    Stopped,   // a stop was asked for meanwhile
};

// Asks the running start to present its window, waiting at most `atMost` for its answer.
AskOutcome askRunningInstanceToPresent(const std::string& siteFolder, StartWait& wait,
                                       std::chrono::milliseconds atMost);

struct Presented {};  // the running start answered and shows its window
struct NoAnswer {};   // a start holds the lock but did not answer
struct Stopped {};    // a stop was asked for while this start waited

using AskToPresent =
    std::function<AskOutcome(const std::string& siteFolder, StartWait& wait, std::chrono::milliseconds atMost)>;

using ClaimOutcome = std::variant<InstanceLock, Presented, NoAnswer, Stopped, std::string>;

// Claims the lock, else asks the start that holds it to present its window, all within
// kAnswerWait. A holder without a socket yet is asked again after a pause; one that ended
// meanwhile leaves the lock free, so the claim is tried again before each question.
ClaimOutcome claimOrPresent(const std::string& siteFolder, StartWait& wait,
                            const AskToPresent& ask = askRunningInstanceToPresent);

}  // namespace lumeno
