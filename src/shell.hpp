#pragma once

#include "channel.hpp"
#include "failure.hpp"
#include "startup_context.hpp"

#include <variant>

namespace lumeno {

struct ShellBuilder {
    MessageChannel channel;
};

// The default builder; fails only when the random source for the channel key fails.
std::variant<ShellBuilder, Failure> createDefaultBuilder();

// Runs the window until it is closed and then ends the process with status 0 itself;
// returns only with the failure that stopped it.
Failure runShell(ShellBuilder builder, StartupContext context);

}  // namespace lumeno
