#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumeno {

// One embedded page file: its key ("/" + file name) and its Brotli-compressed bytes.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    // CSP source expressions of the scripts; unused while no policy is configured.
    std::span<const std::string_view> scriptHashes;

    const AssetEntry* find(std::string_view key) const noexcept {
        for (const AssetEntry& entry : entries) {
            if (entry.key == key) return &entry;
        }
        return nullptr;
    }
};

// Defined by the generated source of each executable.
const AssetTable& embeddedAssets() noexcept;

}  // namespace lumeno
