#include "child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace lumeno::testing;

struct Outcome {
    int status = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs the program in a process group of its own, so that a run that hangs at the deadline is
// killed together with the engine's processes.
Outcome runProgram(const std::string& program, const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return outcome;
    }
    const auto deadline = Clock::now() + kChildDeadline;
    if (!readUntilEnd({{out[0], &outcome.standardOutput}, {err[0], &outcome.standardError}}, deadline)) {
        ADD_FAILURE() << program << " kept its output open past the deadline; stderr so far: " << outcome.standardError;
        killChild(pid);
    }
    // Output ends when the program does; only its exit is left to wait for.
    outcome.status = exitStatus(waitForChild(pid));
    return outcome;
}

TEST(Process, NoGraphicalSessionEndsWith101AndTouchesNoData) {
    const fs::path data = fs::path(::testing::TempDir()) / ("no-display-" + std::to_string(getpid()));
    fs::remove_all(data);
    fs::create_directories(data / "home");
    fs::create_directories(data / "xdg");
    for (const char* program : {LUMENO_RELEASE_BINARY, LUMENO_AUTOMATION_BINARY}) {
        SCOPED_TRACE(program);
        const std::vector<std::string> environment = {"HOME=" + (data / "home").string(),
                                                      "XDG_DATA_HOME=" + (data / "xdg").string(), "PATH=/usr/bin:/bin"};
        const Outcome outcome = runProgram(program, environment);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_TRUE(outcome.standardOutput.empty());
        const std::string& report = outcome.standardError;
        EXPECT_TRUE(report.starts_with("thread 'main' failed at src/")) << report;
        EXPECT_NE(report.find("GTK back end"), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace"), std::string::npos) << report;
        EXPECT_TRUE(fs::is_empty(data / "xdg")) << "a start without a display wrote into the data directory";
    }
    fs::remove_all(data);
}

// A private X server on a free display; skipped where Xvfb is not installed.
class VirtualDisplay {
public:
    VirtualDisplay() {
        const char* xvfb = "/usr/bin/Xvfb";
        if (access(xvfb, X_OK) != 0) return;
        int ready[2];
        if (pipe(ready) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        const std::string fd = std::to_string(ready[1]);
        std::vector<const char*> argv = {xvfb,           "-displayfd", fd.c_str(), "-screen", "0",
                                         "1600x1000x24", "-nolisten",  "tcp",      nullptr};
        const int rc = posix_spawn(&pid_, xvfb, &actions, nullptr, const_cast<char**>(argv.data()), ::environ);
        posix_spawn_file_actions_destroy(&actions);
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
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitForChild(pid_);
        }
    }
    const std::string& display() const { return display_; }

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
    std::ofstream(data / "xdg" / "com.kestrova.lumeno") << "a file where the folder should be";
    const std::vector<std::string> environment = {
        "HOME=" + (data / "home").string(), "XDG_DATA_HOME=" + (data / "xdg").string(),
        "XDG_CACHE_HOME=" + (data / "home").string(), "DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"};
    const Outcome outcome = runProgram(LUMENO_RELEASE_BINARY, environment);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_TRUE(outcome.standardError.starts_with("thread 'main' failed at src/")) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("application setup failed"), std::string::npos) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find("com.kestrova.lumeno"), std::string::npos) << outcome.standardError;
    fs::remove_all(data);
}

}  // namespace
