#pragma once

#include <cstddef>
#include <cstdint>

// Pixels of the default window icon, linked in from the build-time generator's output.
extern "C" {
extern const std::uint8_t lumeno_window_icon_rgba[];
extern const std::uint8_t lumeno_window_icon_rgba_end[];
}
