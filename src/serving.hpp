#pragma once

#include "assets.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno {

inline constexpr std::string_view kSchemeName = "app";
inline constexpr std::string_view kSchemeHost = "localhost";
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kStartAddress = "app://localhost/";

// Percent-decodes, then reads the bytes as UTF-8 with U+FFFD for invalid sequences.
std::string percentDecodeLossy(std::string_view text);

// The request path an address stands for (before the lookup tries).
std::string requestPathFor(std::string_view address);

// The keys tried for a request path, in order.
std::vector<std::string> lookupKeys(std::string_view requestPath);

std::string_view extensionContentType(std::string_view requestPath);

std::string_view contentTypeFor(std::string_view requestPath, std::span<const std::uint8_t> body);

struct ServedResponse {
    int status = 200;
    std::string contentType;
    std::vector<std::uint8_t> body;
};

ServedResponse serveRequest(const AssetTable& table, std::string_view address);

}  // namespace lumeno
