#pragma once

#include "channel.hpp"
#include "failure.hpp"
#include "startup_context.hpp"

#include <memory>
#include <variant>

typedef struct _GApplication GApplication;

namespace lumeno {

struct ShellBuilder {
    MessageChannel channel;
};

// A termination signal from main on: GLib's watches hold it until the main context runs, and it
// then ends the run as closing the window does. Before main, from the moment the program's own
// code first runs, a signal ends it with 0 at once.
struct TerminationWatch {
    bool requested = false;
    GApplication* application = nullptr;  // while the run has one
};

// Call first thing in main. The signals are not blocked meanwhile: a mask would be inherited
// by the engine's processes.
std::unique_ptr<TerminationWatch> watchTerminationSignals();

// The default builder; fails only when the random source for the channel key fails.
std::variant<ShellBuilder, Failure> createDefaultBuilder();

// Runs the window until it is closed and then ends the process with status 0 itself;
// returns only with the failure that stopped it.
Failure runShell(ShellBuilder builder, StartupContext context, TerminationWatch& signals);

}  // namespace lumeno
