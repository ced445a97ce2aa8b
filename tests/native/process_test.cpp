#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
        const std::vector<std::string> environment = {
            "HOME=" + (data / "home").string(), "XDG_DATA_HOME=" + (data / "xdg").string(), "PATH=/usr/bin:/bin"};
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

}  // namespace
