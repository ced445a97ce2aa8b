#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace lumeno {

inline constexpr int kExitFailure = 101;

// What a failure of the run starts with.
inline constexpr std::string_view kRunFailureText = "error while running the application";

// A failure on its way to the report: what went wrong and where.
struct Failure {
    std::string message;
    std::source_location where;
};

class FailureError : public std::exception {
public:
    explicit FailureError(std::string message, std::source_location where = std::source_location::current())
        : failure_{std::move(message), where} {}
    const char* what() const noexcept override { return failure_.message.c_str(); }
    const Failure& failure() const noexcept { return failure_; }

private:
    Failure failure_;
};

// The three-line report: thread and position, message, backtrace hint.
std::string formatFailureReport(std::string_view threadName, const Failure& failure);

// Writes the report for the calling thread to standard error.
void writeFailureReport(const Failure& failure);

[[noreturn]] void failAndExit(const Failure& failure);

}  // namespace lumeno
