#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lumeno {

// ZeroMQ base-85; the input length must be a multiple of 4.
std::optional<std::string> z85Encode(std::span<const std::uint8_t> bytes);

}  // namespace lumeno
