#pragma once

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

    // Takes one waiting connection; true when it was a present request from this user.
    bool acceptPresentRequest() const;

    const std::string& lockPath() const noexcept { return lockPath_; }

private:
    friend struct InstanceClaim;
    InstanceLock(int lockFd, int listenFd, std::string lockPath, std::string socketPath);
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string lockPath_;
    std::string socketPath_;
};

struct AlreadyRunning {};

struct InstanceClaim {
    // The parent of the site-data folder must exist.
    static std::variant<InstanceLock, AlreadyRunning, std::string> claim(const std::string& siteFolder);
};

// Asks the running start to present its window; true when it answered.
bool askRunningInstanceToPresent(const std::string& siteFolder);

struct Presented {};  // the running start answered and shows its window
struct NoAnswer {};   // a start holds the lock but did not answer

using AskToPresent = std::function<bool(const std::string& siteFolder)>;

// Claims the lock, else asks the start that holds it to present its window. A start that ended
// between the claim and the question leaves the lock free, so the claim is tried once more.
std::variant<InstanceLock, Presented, NoAnswer, std::string> claimOrPresent(
    const std::string& siteFolder, const AskToPresent& ask = askRunningInstanceToPresent);

}  // namespace lumeno
