/*
 * Builds brotli-compressed buffers and an in-memory AssetTable, so asset code can be tested on
 * files held in memory rather than embedded ones. FixtureTable stores the files it is given, and
 * table() exposes them as entries.
 */
#pragma once

#include "assets.hpp"

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeno::testing {

// Sizes the buffer from BrotliEncoderMaxCompressedSize plus slack. The encoder writes the real
// length back into size, and the buffer is trimmed to that length.
inline std::vector<std::uint8_t> brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// An asset table over files held in memory.
class FixtureTable {
public:
    // Appends to deques, which keep existing elements at fixed addresses on push_back. It then
    // rebuilds entries_ from every stored pair in insertion order.
    void add(std::string key, std::vector<std::uint8_t> compressed) {
        keys_.push_back(std::move(key));
        data_.push_back(std::move(compressed));
        entries_.clear();
        for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
    }
    void addText(std::string key, std::string_view text) { add(std::move(key), brotli(text)); }
    // Returns the current entries, with the table's second member left empty.
    AssetTable table() const { return AssetTable{entries_, {}}; }

private:
    std::deque<std::string> keys_;
    std::deque<std::vector<std::uint8_t>> data_;
    std::vector<AssetEntry> entries_;
};

}  // namespace lumeno::testing
