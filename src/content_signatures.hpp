#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumeno {

// Type by content signature; nullopt when nothing matches.
std::optional<std::string_view> sniffContentType(std::span<const std::uint8_t> bytes);

}  // namespace lumeno
