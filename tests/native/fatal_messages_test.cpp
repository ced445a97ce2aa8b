/*
 * Tests how GLib log messages are turned into a report that ends the process. The first test calls
 * fatalMessageFailure directly on level flags and domains. The second installs the handler with
 * reportFatalMessages inside death-test children and matches exit code and standard error against
 * regular expressions.
 */
#include "fatal_messages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace lumeno;

namespace {

TEST(FatalMessages, OnlyAFatalMessageEndsTheRunAndTheReportCarriesItsText) {
    struct Case {
        GLogLevelFlags level;
        const char* domain;
        std::optional<std::string> failure;
    };
    // Combining the flags with | yields an int, so the lambda casts the result back to
    // GLogLevelFlags.
    const auto flags = [](int level) { return static_cast<GLogLevelFlags>(level); };
    const Case cases[] = {
        // WebKit's own, with no domain, as GLib's default handler passes it on: without the fatal flag.
        {G_LOG_LEVEL_ERROR, "",
         "error while running the application: a fatal error in a library: readPIDFromPeer: short"},
        {flags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), "Gdk",
         "error while running the application: a fatal error in Gdk: readPIDFromPeer: short"},
        // Made fatal, as G_DEBUG=fatal-criticals or g_log_set_always_fatal do for the structured writer.
        {flags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL), "GLib",
         "error while running the application: a fatal error in GLib: readPIDFromPeer: short"},
        {G_LOG_LEVEL_CRITICAL, "GLib", std::nullopt},
        {G_LOG_LEVEL_WARNING, "", std::nullopt},
        {G_LOG_LEVEL_MESSAGE, "Gtk", std::nullopt},
        {G_LOG_LEVEL_INFO, "", std::nullopt},
        {G_LOG_LEVEL_DEBUG, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.domain);
        EXPECT_EQ(fatalMessageFailure(c.level, c.domain, "readPIDFromPeer: short"), c.failure);
    }
}

// g_log formats its arguments, so the report is expected to read "the launch failed".
void errorThroughTheOldCall() { g_log("Lumeno-test", G_LOG_LEVEL_ERROR, "the launch %s", "failed"); }

void errorThroughTheStructuredCall() {
    // A length of -1 tells GLib that the field value is a nul-terminated string.
    const GLogField fields[] = {{"MESSAGE", "structured and fatal", -1}, {"GLIB_DOMAIN", "Lumeno-test", -1}};
    g_log_structured_array(G_LOG_LEVEL_ERROR, fields, G_N_ELEMENTS(fields));
}

void criticalAndWarning() {
    g_log("Lumeno-test", G_LOG_LEVEL_CRITICAL, "a critical one");
    g_log("Lumeno-test", G_LOG_LEVEL_WARNING, "a warning");
    std::fputs("still running\n", stderr);
    // Exiting with 0 here shows that neither the critical nor the warning ended the process.
    std::exit(0);
}

std::string report(const char* text) {
    // Builds a regular expression: the dot in the source name is escaped, the line number may be
    // any run of digits, and the text must end with a hint line mentioning backtrace.
    return std::string(
               "^thread 'main' failed at src/fatal_messages\\.cpp:[0-9]+:\n"
               "error while running the application: a fatal error in Lumeno-test: ") +
           text + "\nhint: [^\n]*backtrace\n$";
}

// Each in a child of its own: the writer is set once per process, and a fatal message ends it.
TEST(FatalMessages, AFatalMessageEndsWith101AndTheReportOthersGoOnAsGLibWritesThem) {
    // The threadsafe style re-executes the test binary for each death statement instead of forking
    // the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*log)();
        int status;
        std::string standardError;
    };
    // The non-fatal case matches GLib's default format, with [0-9:.]+ standing for its time stamp
    // and .* allowing other text between the two lines.
    const Case cases[] = {
        {"g_error", errorThroughTheOldCall, 101, report("the launch failed")},
        {"structured error", errorThroughTheStructuredCall, 101, report("structured and fatal")},
        {"critical and warning", criticalAndWarning, 0,
         "Lumeno-test-CRITICAL \\*\\*: [0-9:.]+: a critical one\n.*"
         "Lumeno-test-WARNING \\*\\*: [0-9:.]+: a warning\nstill running\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                reportFatalMessages();
                c.log();
            },
            ::testing::ExitedWithCode(c.status), c.standardError);
    }
}

}  // namespace
