#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> preRelease;
    std::vector<std::string> build;

    bool operator==(const SemanticVersion&) const = default;
};

// Semantic Versioning 2.0.0 grammar; nullopt for anything it does not accept.
std::optional<SemanticVersion> parseSemanticVersion(std::string_view text);

}  // namespace lumeno
