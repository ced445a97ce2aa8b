/*
 * Builds and writes the three-line failure report and ends the process with the failure code.
 * failAndExit writes the report through writeFailureReport, which names the calling thread and
 * trims the source path.
 */
#include "failure.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumeno {

namespace {

std::string currentThreadName() {
    // The process's first thread carries the program name; the entry point runs as "main".
    if (getpid() == gettid()) return "main";
    std::array<char, 32> name{};
    // If the name cannot be read, or is empty, the thread is reported as "<unnamed>".
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name.data();
}

std::string_view shortFile(const char* path) {
    std::string_view file(path);
    // Report positions relative to the source tree, not the build machine.
    for (std::string_view root : {"/src/", "/tools/", "/tests/"}) {
        // The last occurrence is used, and roots are tried in list order.
        // "/build/proj/src/shell.cpp" becomes "src/shell.cpp".
        if (auto at = file.rfind(root); at != std::string_view::npos) return file.substr(at + 1);
    }
    return file;
}

}  // namespace

std::string formatFailureReport(std::string_view threadName, const Failure& failure) {
    std::string report;
    report += "thread '";
    report += threadName;
    report += "' failed at ";
    report += shortFile(failure.where.file_name());
    report += ':';
    report += std::to_string(failure.where.line());
    report += ":\n";
    report += failure.message;
    report += "\nhint: run it under `gdb -batch -ex run -ex bt --args <program>` to get a backtrace\n";
    return report;
}

void writeFailureReport(const Failure& failure) {
    const std::string report = formatFailureReport(currentThreadName(), failure);
    std::fwrite(report.data(), 1, report.size(), stderr);
    // The flush matters because the process ends right after, without the usual stream flushing at
    // exit.
    std::fflush(stderr);
}

void failAndExit(const Failure& failure) {
    writeFailureReport(failure);
    // _Exit runs no atexit handlers or static destructors, so nothing can run between the report
    // and the end.
    std::_Exit(kExitFailure);
}

}  // namespace lumeno
