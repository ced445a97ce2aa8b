#pragma once

#include <cstddef>
#include <functional>

namespace lumeno {

inline constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

// Runs the job on a new thread with this name and an explicit stack size, and joins it.
// Returns 0, or the error number when the thread could not be created.
int runOnNamedThread(const char* name, std::size_t stackSize, std::function<void()> job);

}  // namespace lumeno
