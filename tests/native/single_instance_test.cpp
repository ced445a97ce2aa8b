#include "single_instance.hpp"
#include "child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace lumeno;
using namespace lumeno::testing;
namespace fs = std::filesystem;

namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) / ("instance-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Answers one present request on a helper thread, as the main loop would.
    // A connection that never comes fails the test instead of hanging it.
    static std::thread serveOnce(const InstanceLock& lock, bool& presented) {
        return std::thread([&lock, &presented] {
            pollfd p{lock.listenDescriptor(), POLLIN, 0};
            const bool connected = poll(&p, 1, 20000) == 1;
            EXPECT_TRUE(connected) << "no start knocked";
            if (connected) presented = lock.acceptPresentRequest();
        });
    }

    fs::path root_;
};

TEST_F(SingleInstance, SecondStartFindsTheFirstAndAsksForItsWindow) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    for (const std::string& folder : {site, (root_ / std::string(120, 'd') / "com.kestrova.lumeno").string()}) {
        SCOPED_TRACE(folder.size());
        fs::create_directories(fs::path(folder).parent_path());
        auto first = InstanceClaim::claim(folder);
        ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
        const InstanceLock& lock = std::get<InstanceLock>(first);
        ASSERT_GE(lock.listenDescriptor(), 0);
        EXPECT_FALSE(fs::exists(folder));  // the lock lives beside the data, not in it

        EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(InstanceClaim::claim(folder)));
        bool presented = false;
        std::thread server = serveOnce(lock, presented);
        EXPECT_TRUE(askRunningInstanceToPresent(folder));
        server.join();
        EXPECT_TRUE(presented);
    }
}

TEST_F(SingleInstance, LockIsFreedOnExitAndStaleSocketReplaced) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    {
        auto first = InstanceClaim::claim(site);
        ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    }
    EXPECT_FALSE(askRunningInstanceToPresent(site));

    // A start that died left its socket file behind.
    pid_t child = fork();
    if (child == 0) {
        auto claim = InstanceClaim::claim(site);
        _exit(std::holds_alternative<InstanceLock>(claim) ? 0 : 1);
    }
    ASSERT_EQ(exitStatus(waitForChild(child)), 0);
    ASSERT_TRUE(fs::exists(site + ".sock"));

    auto again = InstanceClaim::claim(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(again));
    bool presented = false;
    std::thread server = serveOnce(std::get<InstanceLock>(again), presented);
    EXPECT_TRUE(askRunningInstanceToPresent(site));
    server.join();
    EXPECT_TRUE(presented);
}

TEST_F(SingleInstance, ASecondStartTakesOverFromAFirstThatEndedBeforeItCouldAnswer) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    enum class Expect { Lock, Presented, NoAnswer };
    // What the first start does while the second one asks it for its window.
    enum class First { Absent, Answers, EndsMeanwhile, StandsStill };
    struct Case {
        const char* name;
        First first;
        int asks;
        Expect expected;
    };
    const Case cases[] = {
        {"no first start", First::Absent, 0, Expect::Lock},
        {"the first answers", First::Answers, 1, Expect::Presented},
        {"the first ends between the claim and the question", First::EndsMeanwhile, 1, Expect::Lock},
        {"the first holds on but does not answer", First::StandsStill, 1, Expect::NoAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<InstanceLock> first;
        if (c.first != First::Absent) {
            auto claim = InstanceClaim::claim(site);
            ASSERT_TRUE(std::holds_alternative<InstanceLock>(claim));
            first.emplace(std::get<InstanceLock>(std::move(claim)));
        }
        int asks = 0;
        auto outcome = claimOrPresent(site, [&](const std::string& folder) {
            ++asks;
            EXPECT_EQ(folder, site);
            switch (c.first) {
                case First::Answers:
                    return true;
                case First::EndsMeanwhile:
                    // The real question then meets a removed socket.
                    first.reset();
                    return askRunningInstanceToPresent(folder);
                default:
                    return false;
            }
        });
        EXPECT_EQ(asks, c.asks);
        switch (c.expected) {
            case Expect::Lock: {
                ASSERT_TRUE(std::holds_alternative<InstanceLock>(outcome));
                const InstanceLock& lock = std::get<InstanceLock>(outcome);
                EXPECT_GE(lock.listenDescriptor(), 0);
                // It now holds the lock itself: a third start is kept off.
                EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(InstanceClaim::claim(site)));
                break;
            }
            case Expect::Presented:
                EXPECT_TRUE(std::holds_alternative<Presented>(outcome));
                break;
            case Expect::NoAnswer:
                EXPECT_TRUE(std::holds_alternative<NoAnswer>(outcome));
                break;
        }
        // A start that did not take over leaves the first one its lock.
        if (first) {
            EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(InstanceClaim::claim(site)));
        }
    }
}

TEST_F(SingleInstance, OtherUsersCannotDriveTheWindow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    auto first = InstanceClaim::claim(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    const InstanceLock& lock = std::get<InstanceLock>(first);
    // Let the other user reach the socket file, so only the peer check stands in the way.
    fs::permissions(root_, fs::perms::all);
    fs::permissions(site + ".sock", fs::perms::all);

    bool presented = true;
    std::thread server = serveOnce(lock, presented);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(askRunningInstanceToPresent(site) ? 1 : 0);
    }
    const int status = exitStatus(waitForChild(child));
    server.join();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(presented);
}

// The engine's web and network processes are started from the shell's process: had they the lock
// or the socket, they would keep both after a crash of the shell, and its next start would be
// refused.
TEST_F(SingleInstance, LockAndSocketStayOutOfStartedPrograms) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    auto claim = InstanceClaim::claim(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(claim));
    const InstanceLock& lock = std::get<InstanceLock>(claim);
    ASSERT_GE(lock.listenDescriptor(), 0);
    struct stat socketFile {};
    ASSERT_EQ(fstat(lock.listenDescriptor(), &socketFile), 0);
    const std::string lockFile = fs::canonical(lock.lockPath()).string();
    const std::string socket = "socket:[" + std::to_string(socketFile.st_ino) + "]";

    // A started program lists what its open descriptors lead to.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (dup2(out[1], 1) < 0) _exit(127);
        execl("/usr/bin/find", "find", "/proc/self/fd/", "-mindepth", "1", "-printf", "%l\\n",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string listing;
    const auto deadline = Clock::now() + kChildDeadline;
    EXPECT_TRUE(readUntilEnd({{out[0], &listing}}, deadline)) << "find kept its output open";
    ASSERT_EQ(exitStatus(waitForChild(child, deadline)), 0) << listing;

    std::set<std::string> targets;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) targets.insert(line);
    EXPECT_FALSE(targets.empty()) << "the listing names no descriptor at all";
    EXPECT_FALSE(targets.contains(lockFile)) << "the lock file is open in the started program";
    EXPECT_FALSE(targets.contains(socket)) << "the listening socket is open in the started program";
}

}  // namespace
