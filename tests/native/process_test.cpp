/*
 * Starts the built program binaries as child processes under controlled environments, then checks
 * how they end: exit status, standard error text, and what they leave in their data folder.
 * runProgram spawns each child in its own process group with piped output. It can wait for the
 * child to halt at a point named through the stop probe, run an action, and resume it, and it
 * collects output and status up to a deadline. VirtualDisplay supplies a private Xvfb display and
 * Scratch a throwaway home and data tree with the matching environment. Tests needing a display
 * skip themselves when Xvfb cannot be started.
 */
#include "child_process.hpp"

#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace lumeno::testing;

// Holds what runProgram reports about one run. A failed spawn leaves status at -1 and both texts
// empty.
struct Outcome {
    int status = -1;  // -1 when it did not exit
    int signal = 0;   // the signal that ended it, if one did
    std::string standardOutput;
    std::string standardError;
};

// Runs the program in a process group of its own, so that a run that hangs at the deadline is
// killed together with the engine's processes. `launcher` goes before it on the command line;
// `whenStopped` runs once the program has stopped itself (the stop probe) and before it goes on.
Outcome runProgram(const std::string& program, const std::vector<std::string>& environment,
                   const std::function<void(pid_t)>& whenStopped = {}, const std::vector<std::string>& launcher = {}) {
    // One pipe per output stream; the child gets the write ends as descriptors 1 and 2.
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Only the parent reads, so the read ends are closed in the child.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With group 0 the child leads a new process group whose id is its own pid.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The words are copied into a local vector because argv needs non-const char pointers into
    // them.
    std::vector<std::string> words = launcher;
    words.push_back(program);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to an executable: the first
    // launcher word if there is a launcher, otherwise the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends must be closed, or the reads below would never see end
    // of file.
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return outcome;
    }
    // One deadline covers both the wait for the stop and the reads that follow.
    const auto deadline = Clock::now() + kChildDeadline;
    if (whenStopped) {
        int status = 0;
        pid_t got = 0;
        // Polls every 5 ms without blocking until the child stops, exits or the deadline passes.
        // WUNTRACED is what makes a stop reportable.
        while ((got = waitpid(pid, &status, WUNTRACED | WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (got == pid && WIFSTOPPED(status)) {
            whenStopped(pid);
            // The action runs while the child is halted. SIGCONT then resumes it, and any signal
            // the action sent takes effect.
            kill(pid, SIGCONT);
        } else {
            ADD_FAILURE() << program << " did not stop at its stop point";
            // The child has already ended, so the read ends are closed and the exit code returned;
            // a signal end shows as status -1.
            if (got == pid) {
                close(out[0]);
                close(err[0]);
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return outcome;
            }
            // The child neither stopped nor ended by the deadline, so it is killed and whatever
            // output it left is still read.
            killChild(pid);
        }
    }
    // Reads both pipes until end of file. false means the deadline came first, and the child is
    // then killed.
    if (!readUntilEnd({{out[0], &outcome.standardOutput}, {err[0], &outcome.standardError}}, deadline)) {
        ADD_FAILURE() << program << " kept its output open past the deadline; stderr so far: " << outcome.standardError;
        killChild(pid);
    }
    // Output ends when the program does; only its exit is left to wait for.
    const std::optional<int> status = waitForChild(pid);
    outcome.status = exitStatus(status);
    // signal stays 0 unless the wait shows that a signal ended the child.
    if (status && WIFSIGNALED(*status)) outcome.signal = WTERMSIG(*status);
    return outcome;
}

TEST(Process, NoGraphicalSessionEndsWith101AndTouchesNoData) {
    // The pid in the name keeps concurrent runs of the test binary apart.
    const fs::path data = fs::path(::testing::TempDir()) / ("no-display-" + std::to_string(getpid()));
    fs::remove_all(data);
    fs::create_directories(data / "home");
    fs::create_directories(data / "xdg");
    for (const char* program : {LUMENO_RELEASE_BINARY, LUMENO_AUTOMATION_BINARY}) {
        SCOPED_TRACE(program);
        // No DISPLAY is set, so the toolkit has no session to open; both binaries must fail the
        // same way.
        const std::vector<std::string> environment = {"HOME=" + (data / "home").string(),
                                                      "XDG_DATA_HOME=" + (data / "xdg").string(), "PATH=/usr/bin:/bin"};
        const Outcome outcome = runProgram(program, environment);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_TRUE(outcome.standardOutput.empty());
        const std::string& report = outcome.standardError;
        EXPECT_TRUE(report.starts_with("thread 'main' failed at src/")) << report;
        // The toolkit's own words follow the shell's.
        EXPECT_NE(report.find("failed to initialise the GTK back end: Cannot open display"), std::string::npos)
            << report;
        EXPECT_NE(report.find("backtrace"), std::string::npos) << report;
        // The data folder must still be empty, so the failure has to come before anything is
        // written.
        EXPECT_TRUE(fs::is_empty(data / "xdg")) << "a start without a display wrote into the data directory";
    }
    fs::remove_all(data);
}

// A private X server on a free display; skipped where Xvfb is not installed.
class VirtualDisplay {
public:
    VirtualDisplay() {
        const char* xvfb = "/usr/bin/Xvfb";
        // Without an executable Xvfb the display stays empty, which the tests take as the cue to
        // skip.
        if (access(xvfb, X_OK) != 0) return;
        int ready[2];
        if (pipe(ready) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Xvfb inherits only the write end, whose number goes after -displayfd.
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        const std::string fd = std::to_string(ready[1]);
        // No reset when the last client leaves: a start that connects meanwhile may be refused.
        std::vector<const char*> argv = {xvfb,           "-displayfd", fd.c_str(), "-screen",  "0",
                                         "1600x1000x24", "-nolisten",  "tcp",      "-noreset", nullptr};
        const int rc = posix_spawn(&pid_, xvfb, &actions, nullptr, const_cast<char**>(argv.data()), ::environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its own write end so that the read below can end once Xvfb closes its
        // copy.
        close(ready[1]);
        if (rc != 0) {
            pid_ = -1;
            close(ready[0]);
            return;
        }
        // Xvfb writes the display number once it accepts clients.
        std::string number;
        if (!readUntilEnd({{ready[0], &number}}, Clock::now() + kChildDeadline)) {
            ADD_FAILURE() << "Xvfb named no display by its deadline";
            number.clear();
        }
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        if (!number.empty()) display_ = std::string(":").append(number);
    }
    ~VirtualDisplay() {
        // Sends SIGTERM, then waits, so the server is reaped before the test moves on; nothing is
        // done once kill() has reset pid_. The global ::kill is named explicitly because the
        // member kill() hides it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitForChild(pid_);
        }
    }
    const std::string& display() const { return display_; }
    // The X server goes away, as when a session ends.
    void kill() {
        // SIGKILL ends the server abruptly. Resetting pid_ keeps the destructor from signalling
        // the reaped pid again.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitForChild(pid_);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(Process, SiteDataFolderThatCannotBeCreatedEndsWith101) {
    VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
    const fs::path data = fs::path(::testing::TempDir()) / ("blocked-" + std::to_string(getpid()));
    fs::remove_all(data);
    fs::create_directories(data / "home");
    fs::create_directories(data / "xdg");
    // A regular file stands at the folder's path, so the program cannot create its site data
    // folder there.
    std::ofstream(data / "xdg" / "com.kestrova.lumeno") << "a file where the folder should be";
    const std::vector<std::string> environment = {
        "HOME=" + (data / "home").string(), "XDG_DATA_HOME=" + (data / "xdg").string(),
        "XDG_CACHE_HOME=" + (data / "home").string(), "DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"};
    const Outcome outcome = runProgram(LUMENO_RELEASE_BINARY, environment);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_TRUE(outcome.standardError.starts_with("thread 'main' failed at src/")) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("application setup failed"), std::string::npos) << outcome.standardError;
    // The report must name the folder that could not be created.
    EXPECT_NE(outcome.standardError.find("com.kestrova.lumeno"), std::string::npos) << outcome.standardError;
    fs::remove_all(data);
}

// A fresh data folder with a home beside it, and the environment of a start on `display`.
struct Scratch {
    fs::path root;
    // Any tree left from an earlier run with the same name and pid is removed before the two
    // folders are made.
    explicit Scratch(const std::string& name) {
        root = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "home");
        fs::create_directories(root / "xdg");
    }
    // Removal runs whatever the test's result, including after an ASSERT returns early.
    ~Scratch() { fs::remove_all(root); }
    fs::path site() const { return root / "xdg" / "com.kestrova.lumeno"; }
    // Extra entries are appended after the five base ones; the cache variable points at the home
    // folder.
    std::vector<std::string> environment(const std::string& display, std::vector<std::string> more = {}) const {
        std::vector<std::string> env = {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "xdg").string(),
                                        "XDG_CACHE_HOME=" + (root / "home").string(), "DISPLAY=" + display,
                                        "PATH=/usr/bin:/bin"};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
};

// Builds the variable that names where the preloaded stop probe halts the program, for example the
// point pthread_join.
std::string stopAt(const char* point) { return std::string("LUMENO_STOP_AT=") + point; }
const std::string kPreloadStopProbe = std::string("LD_PRELOAD=") + LUMENO_STOP_PROBE;

// A logout, `kill` or a service manager in the program's first moments ends it as closing the
// window does, wherever it stands.
TEST(Process, ASignalInTheFirstMomentsEndsItWith0) {
    VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
    struct Case {
        const char* point;
        int signal;
        const char* program;
    };
    // Each case names a stop point, the signal sent while the program is halted there, and the
    // binary to run.
    const Case cases[] = {
        {"glib-constructor", SIGTERM, LUMENO_RELEASE_BINARY},
        {"glib-constructor", SIGHUP, LUMENO_AUTOMATION_BINARY},
        {"libraries-started", SIGINT, LUMENO_RELEASE_BINARY},
        {"pthread_join", SIGTERM, LUMENO_RELEASE_BINARY},
        {"pthread_join", SIGINT, LUMENO_RELEASE_BINARY},
        {"pthread_join", SIGHUP, LUMENO_RELEASE_BINARY},
        {"pthread_join", SIGTERM, LUMENO_AUTOMATION_BINARY},
        {"gtk_init_with_args", SIGINT, LUMENO_RELEASE_BINARY},
        {"XOpenDisplay", SIGHUP, LUMENO_RELEASE_BINARY},
        {"gtk_application_window_new", SIGTERM, LUMENO_RELEASE_BINARY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " at " + c.point + ", " + strsignal(c.signal));
        // A fresh folder per case, removed at the end of each iteration, so one case's leftovers
        // cannot affect the next.
        Scratch data("first-moments");
        const Outcome outcome =
            runProgram(c.program, data.environment(x.display(), {kPreloadStopProbe, stopAt(c.point)}),
                       [&c](pid_t pid) { kill(pid, c.signal); });
        EXPECT_EQ(outcome.status, 0) << "ended by signal " << outcome.signal << "; " << outcome.standardError;
        EXPECT_EQ(outcome.standardError.find("failed at"), std::string::npos) << outcome.standardError;
        // The run's clean-up, not an end on the spot, once there is a socket to remove.
        EXPECT_FALSE(fs::exists(data.site().string() + ".sock"));
        // The lock is free again.
        EXPECT_TRUE(std::holds_alternative<lumeno::InstanceLock>(lumeno::InstanceClaim::claim(data.site().string())));
    }
}

// The X server goes away while the toolkit sets itself up on the display it has just opened.
TEST(Process, ADisplayLostWhileTheToolkitStartsEndsWith101AndAReport) {
    for (const char* program : {LUMENO_RELEASE_BINARY, LUMENO_AUTOMATION_BINARY}) {
        SCOPED_TRACE(program);
        // A new server for each program, since the previous one was killed during its run.
        VirtualDisplay x;
        // GTEST_SKIP returns from the whole test, not just from this iteration.
        if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
        Scratch data("lost-at-start");
        const Outcome outcome =
            runProgram(program, data.environment(x.display(), {kPreloadStopProbe, stopAt("XOpenDisplay")}),
                       [&x](pid_t) { x.kill(); });
        EXPECT_EQ(outcome.status, 101) << outcome.standardError;
        const std::string& report = outcome.standardError;
        // The later searches start at the report header, so the lost-display text must come after
        // it.
        const std::size_t at = report.find("thread 'main' failed at src/");
        ASSERT_NE(at, std::string::npos) << report;
        EXPECT_NE(report.find("the connection to the display " + x.display() + " was lost", at), std::string::npos)
            << report;
        EXPECT_NE(report.find("backtrace", at), std::string::npos) << report;
    }
}

TEST(Process, ASiteDataFolderThatCannotBeWrittenEndsWith101BeforeTheWindow) {
    VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
    Scratch data("read-only");
    fs::create_directories(data.site());
    // Root writes anywhere: the program then runs as another user who owns the folder.
    std::vector<std::string> launcher;
    // As root, permission bits would not stop writing. The program is therefore launched through
    // setpriv as uid and gid 65534, after those ids are given ownership of the folders.
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as another user";
        // The root folder gets all permissions so that the other user can reach the folders
        // beneath it.
        fs::permissions(data.root, fs::perms::all);
        for (const fs::path& p : {data.root / "xdg", data.site()}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // The owner keeps read and search rights only: listing works, creating entries fails.
    fs::permissions(data.site(), fs::perms::owner_read | fs::perms::owner_exec);
    const Outcome outcome = runProgram(LUMENO_RELEASE_BINARY, data.environment(x.display()), {}, launcher);
    // Owner rights are restored right after the run, so the scratch tree can be removed
    // afterwards.
    fs::permissions(data.site(), fs::perms::owner_all);
    EXPECT_EQ(outcome.status, 101);
    const std::string& report = outcome.standardError;
    EXPECT_TRUE(report.starts_with("thread 'main' failed at src/")) << report;
    EXPECT_NE(report.find("application setup failed"), std::string::npos) << report;
    EXPECT_NE(report.find("cannot write in " + data.site().string()), std::string::npos) << report;
    // Nothing may have been written into the folder before the failure.
    EXPECT_TRUE(fs::is_empty(data.site())) << "the engine wrote into the folder after all";
}

// A first start that has taken its lock but not yet bound its socket: the second start that
// knocks meanwhile waits for the socket; a signal ends that wait at once, with 0 and no word.
TEST(Process, ASecondStartWaitsForTheFirstsSocketAndASignalEndsTheWait) {
    VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
    struct Case {
        const char* name;
        bool signal;
    };
    for (const Case c : {Case{"the socket comes", false}, Case{"a signal comes first", true}}) {
        SCOPED_TRACE(c.name);
        Scratch data("between-lock-and-socket");
        // Takes the lock as a first start would, without binding the socket.
        auto held = lumeno::InstanceClaim::lockOnly(data.site().string());
        ASSERT_TRUE(std::holds_alternative<lumeno::InstanceLock>(held));
        lumeno::InstanceLock& first = std::get<lumeno::InstanceLock>(held);
        bool presented = false;
        std::thread server;
        const Outcome outcome =
            runProgram(LUMENO_RELEASE_BINARY,
                       data.environment(x.display(), {kPreloadStopProbe, stopAt("connect-instance")}), [&](pid_t pid) {
                           // In the signal case the second start is terminated while halted at its
                           // connect point, before any socket exists.
                           if (c.signal) {
                               kill(pid, SIGTERM);
                               return;
                           }
                           // Bound only after the knock that meets no socket has gone on.
                           server = std::thread([&first, &presented] {
                               // The delay lets the resumed program make its first attempt and
                               // find no socket before one is bound.
                               std::this_thread::sleep_for(std::chrono::milliseconds(300));
                               // An ASSERT inside the thread returns only from this lambda,
                               // leaving presented false for the check below to catch.
                               ASSERT_TRUE(first.listen());
                               pollfd p{first.listenDescriptor(), POLLIN, 0};
                               // Waits up to 20 s for the second start to connect again.
                               ASSERT_EQ(poll(&p, 1, 20000), 1) << "the second start did not knock again";
                               presented = first.acceptPresentRequest();
                           });
                       });
        // The thread is joined after runProgram returns; in the signal case no thread was started.
        if (server.joinable()) server.join();
        EXPECT_EQ(outcome.status, 0) << outcome.standardError;
        // Neither outcome may write anything to standard error.
        EXPECT_EQ(outcome.standardError, "");
        EXPECT_EQ(presented, !c.signal);
        // Waiting on the lock must not create the data folder.
        EXPECT_FALSE(fs::exists(data.site())) << "the second start made the data folder";
    }
}

}  // namespace
