#include "failure.hpp"
#include "fatal_messages.hpp"
#include "named_thread.hpp"
#include "shell.hpp"
#include "startup_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using namespace lumeno;

// Arguments are ignored: the release program takes none, and the automation build is only ever
// given WebKitWebDriver's "--automation", which changes nothing here.
int main() {
    // Before anything else: from here on a signal ends the program as closing does, no longer at once.
    const std::unique_ptr<TerminationWatch> signals = watchTerminationSignals();
    reportFatalMessages();
    auto built = createDefaultBuilder();
    if (auto* failure = std::get_if<Failure>(&built)) failAndExit(*failure);
    ShellBuilder builder = std::get<ShellBuilder>(std::move(built));

    std::optional<StartupContext> context;
    const int rc = runOnNamedThread("startup-context", kContextStackSize, [&context] {
        try {
            context = buildStartupContext();
        } catch (const FailureError& error) {
            writeFailureReport(error.failure());
        } catch (const std::exception& error) {
            writeFailureReport(Failure{error.what(), std::source_location::current()});
        }
    });
    if (rc != 0) {
        failAndExit(Failure{std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc),
                            std::source_location::current()});
    }
    if (!context) {
        std::fputs("the generated start-up context failed during creation\n", stderr);
        std::fflush(stderr);
        std::_Exit(kExitFailure);
    }

    const Failure failure = runShell(std::move(builder), std::move(*context), *signals);
    failAndExit(Failure{std::string(kRunFailureText) + ": " + failure.message, failure.where});
}
