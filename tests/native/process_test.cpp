#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string standardOutput;
    std::string standardError;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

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
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    if (rc != 0) return outcome;
    // The output is small; stdout stays empty, so draining stderr first cannot block on it.
    outcome.standardError = drain(err[0]);
    outcome.standardOutput = drain(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        std::string number = drain(ready[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        if (!number.empty()) display_ = std::string(":").append(number);
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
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
