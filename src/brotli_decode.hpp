#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumeno {

// Decodes one whole Brotli stream into a new buffer; nullopt for a damaged or cut stream.
std::optional<std::vector<std::uint8_t>> brotliDecode(std::span<const std::uint8_t> compressed);

}  // namespace lumeno
