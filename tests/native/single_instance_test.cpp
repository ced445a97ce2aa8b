#include "single_instance.hpp"
#include "child_process.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace lumeno;
using namespace lumeno::testing;
namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;
using Wake = StartWait::Wake;

// Fake time for a second start: a wait for the time alone passes at once and moves the clock on;
// a wait on a descriptor polls it for real (the other side answers at once) and takes no fake time.
class FakeWait : public StartWait {
public:
    milliseconds clock{0};
    int pauses = 0;
    std::function<void(int pause)> onPause;  // what the first start does during each pause
    bool stopAtPause = false;                // a signal comes during the pauses
    bool stopAtAnswer = false;               // a signal comes while the answer is awaited

    milliseconds now() override { return clock; }
    Wake wait(int fd, short events, milliseconds atMost) override {
        if (fd < 0) {
            ++pauses;
            clock += atMost;
            if (onPause) onPause(pauses);
            return stopAtPause ? Wake::Stopped : Wake::TimedOut;
        }
        if (stopAtAnswer) return Wake::Stopped;
        pollfd p{fd, events, 0};
        return poll(&p, 1, 20000) == 1 ? Wake::Ready : Wake::TimedOut;
    }
};

// A client connection to the socket of a site folder; -1 with errno when it cannot connect.
int connectTo(const std::string& site) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = site + ".sock";
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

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
        FakeWait wait;
        EXPECT_EQ(askRunningInstanceToPresent(folder, wait, kAnswerWait), AskOutcome::Answered);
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
    FakeWait wait;
    EXPECT_EQ(askRunningInstanceToPresent(site, wait, kAnswerWait), AskOutcome::NoSocket);

    // A start that died left its socket file behind.
    pid_t child = fork();
    if (child == 0) {
        auto claim = InstanceClaim::claim(site);
        _exit(std::holds_alternative<InstanceLock>(claim) ? 0 : 1);
    }
    ASSERT_EQ(exitStatus(waitForChild(child)), 0);
    ASSERT_TRUE(fs::exists(site + ".sock"));
    // Nothing listens on it: to a second start, that is a first one that has not bound its socket yet.
    EXPECT_EQ(askRunningInstanceToPresent(site, wait, kAnswerWait), AskOutcome::NoSocket);

    auto again = InstanceClaim::claim(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(again));
    bool presented = false;
    std::thread server = serveOnce(std::get<InstanceLock>(again), presented);
    EXPECT_EQ(askRunningInstanceToPresent(site, wait, kAnswerWait), AskOutcome::Answered);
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
        FakeWait wait;
        auto outcome = claimOrPresent(site, wait, [&](const std::string& folder, StartWait& w, milliseconds atMost) {
            ++asks;
            EXPECT_EQ(folder, site);
            switch (c.first) {
                case First::Answers:
                    return AskOutcome::Answered;
                case First::EndsMeanwhile:
                    // The real question then meets a removed socket.
                    first.reset();
                    return askRunningInstanceToPresent(folder, w, atMost);
                default:
                    return AskOutcome::NoAnswer;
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
        FakeWait wait;
        _exit(askRunningInstanceToPresent(site, wait, kAnswerWait) == AskOutcome::Answered ? 1 : 0);
    }
    const int status = exitStatus(waitForChild(child));
    server.join();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(presented);
}

// The socket's own mode keeps other users out before the peer check is even reached.
TEST_F(SingleInstance, TheSocketIsTheOwnersAlone) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    auto first = InstanceClaim::claim(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
    struct stat info {};
    ASSERT_EQ(stat((site + ".sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    fs::permissions(root_, fs::perms::all);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = connectTo(site);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(exitStatus(waitForChild(child)), 0) << "another user could connect";
}

TEST_F(SingleInstance, OnlyAPresentRequestBringsTheWindowAndOnlyAnOkAnswersIt) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    auto claim = InstanceClaim::claim(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(claim));
    const InstanceLock& lock = std::get<InstanceLock>(claim);

    // What a connection from this user sends before it closes, and whether the window comes.
    struct Request {
        const char* name;
        std::string sent;
        bool presented;
    };
    const Request requests[] = {
        {"nothing", "", false},
        {"another request", "hello\n", false},
        {"the present request", "present\n", true},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        const int client = connectTo(site);
        ASSERT_GE(client, 0) << std::strerror(errno);
        if (!r.sent.empty())
            ASSERT_EQ(send(client, r.sent.data(), r.sent.size(), MSG_NOSIGNAL), ssize_t(r.sent.size()));
        shutdown(client, SHUT_WR);
        EXPECT_EQ(lock.acceptPresentRequest(), r.presented);
        char answer[8] = {};
        const ssize_t got = recv(client, answer, sizeof(answer), 0);
        EXPECT_EQ(std::string(answer, got > 0 ? std::size_t(got) : 0), r.presented ? "ok\n" : "");
        close(client);
    }

    // What the running start does with the question, and what the asking start makes of it.
    struct Answer {
        const char* name;
        std::function<void(int connection)> first;
        bool stopMeanwhile;
        AskOutcome expected;
    };
    const auto reply = [](std::string text) {
        return [text](int fd) {
            char buffer[16];
            (void)recv(fd, buffer, sizeof(buffer), 0);
            (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        };
    };
    const Answer answers[] = {
        {"closes without a word", [](int) {}, false, AskOutcome::NoAnswer},
        {"answers something else", reply("no\n"), false, AskOutcome::NoAnswer},
        {"answers ok", reply("ok\n"), false, AskOutcome::Answered},
        {"a signal comes while the answer is awaited", [](int) {}, true, AskOutcome::Stopped},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.name);
        std::thread server([&lock, &a] {
            pollfd p{lock.listenDescriptor(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 20000), 1) << "no start knocked";
            const int fd = accept4(lock.listenDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (!a.stopMeanwhile) a.first(fd);
            // The asker gives up before this one closes when a signal stops it.
            if (a.stopMeanwhile) {
                char buffer[16];
                (void)recv(fd, buffer, sizeof(buffer), 0);
            }
            close(fd);
        });
        FakeWait wait;
        wait.stopAtAnswer = a.stopMeanwhile;
        EXPECT_EQ(askRunningInstanceToPresent(site, wait, kAnswerWait), a.expected);
        server.join();
    }
}

// The first start takes its lock, then binds its socket; a second start that comes in between
// finds the lock held and no socket yet.
TEST_F(SingleInstance, ASecondStartBetweenTheFirstsLockAndItsSocketWaitsForTheSocket) {
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    enum class During { BindsAtPause3, NeverBinds, EndsAtPause2, SignalAtPause2 };
    enum class Expect { Presented, NoAnswer, Lock, Stopped };
    struct Case {
        const char* name;
        During during;
        Expect expected;
        int pauses;
    };
    const int allPauses = static_cast<int>(kAnswerWait / kSocketRetryPause);
    const Case cases[] = {
        {"the socket comes after three pauses", During::BindsAtPause3, Expect::Presented, 3},
        {"the socket never comes: the whole wait, then no answer", During::NeverBinds, Expect::NoAnswer, allPauses},
        {"the first ends before its socket: this start takes over", During::EndsAtPause2, Expect::Lock, 2},
        {"a signal during the pauses ends the wait at once", During::SignalAtPause2, Expect::Stopped, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = InstanceClaim::lockOnly(site);
        ASSERT_TRUE(std::holds_alternative<InstanceLock>(held));
        std::optional<InstanceLock> first(std::get<InstanceLock>(std::move(held)));
        ASSERT_EQ(first->listenDescriptor(), -1);
        bool presented = false;
        std::thread server;
        FakeWait wait;
        wait.onPause = [&](int pause) {
            if (pause != (c.during == During::BindsAtPause3 ? 3 : 2)) return;
            switch (c.during) {
                case During::BindsAtPause3:
                    ASSERT_TRUE(first->listen());
                    server = serveOnce(*first, presented);
                    break;
                case During::EndsAtPause2:
                    first.reset();
                    break;
                case During::SignalAtPause2:
                    wait.stopAtPause = true;
                    break;
                case During::NeverBinds:
                    break;
            }
        };
        // Each question gets what is left of the one wait, not a wait of its own.
        std::vector<milliseconds> given;
        auto outcome = claimOrPresent(site, wait, [&](const std::string& folder, StartWait& w, milliseconds atMost) {
            given.push_back(atMost);
            return askRunningInstanceToPresent(folder, w, atMost);
        });
        if (server.joinable()) server.join();
        EXPECT_EQ(wait.pauses, c.pauses);
        switch (c.expected) {
            case Expect::Presented:
                EXPECT_TRUE(std::holds_alternative<Presented>(outcome));
                EXPECT_TRUE(presented);
                break;
            case Expect::NoAnswer:
                EXPECT_TRUE(std::holds_alternative<NoAnswer>(outcome));
                EXPECT_EQ(wait.clock, kAnswerWait);
                break;
            case Expect::Lock:
                EXPECT_TRUE(std::holds_alternative<InstanceLock>(outcome));
                break;
            case Expect::Stopped:
                EXPECT_TRUE(std::holds_alternative<Stopped>(outcome));
                break;
        }
        ASSERT_FALSE(given.empty());
        for (std::size_t i = 0; i < given.size(); ++i) {
            EXPECT_EQ(given[i], kAnswerWait - kSocketRetryPause * static_cast<int>(i)) << "question " << i;
        }
        // A start that did not take over leaves the first one its lock.
        if (first) EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(InstanceClaim::claim(site)));
    }
}

// The shell's wait runs GLib's main context, where the termination signals' watches are.
TEST_F(SingleInstance, ASignalEndsTheRealWaitAtOnce) {
    bool stop = false;
    const guint watch = g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_CONTINUE;
        },
        &stop);
    MainContextWait wait([&stop] { return stop; });
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    EXPECT_EQ(wait.wait(ready[0], POLLIN, milliseconds(60000)), Wake::Ready);
    EXPECT_EQ(wait.wait(-1, 0, milliseconds(0)), Wake::TimedOut);

    // A first start that holds its lock and never binds; the signal comes while the second waits.
    const std::string site = (root_ / "com.kestrova.lumeno").string();
    auto held = InstanceClaim::lockOnly(site);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(held));
    std::thread signaller([] {
        std::this_thread::sleep_for(milliseconds(100));
        kill(getpid(), SIGTERM);
    });
    const auto outcome = claimOrPresent(site, wait);
    signaller.join();
    EXPECT_TRUE(std::holds_alternative<Stopped>(outcome));
    // Each further signal keeps it stopped; none starts a new wait.
    EXPECT_EQ(wait.wait(-1, 0, milliseconds(60000)), Wake::Stopped);

    // A first start that takes the question and never answers: the signal cuts the wait for the
    // answer short instead of letting it run its length.
    stop = false;
    std::get<InstanceLock>(held).listen();
    std::thread late([] {
        std::this_thread::sleep_for(milliseconds(100));
        kill(getpid(), SIGTERM);
    });
    const milliseconds atMost(60000);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(askRunningInstanceToPresent(site, wait, atMost), AskOutcome::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, atMost) << "the signal did not end the wait";
    late.join();
    g_source_remove(watch);
    close(ready[0]);
    close(ready[1]);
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
