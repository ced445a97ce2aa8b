#include "brotli_decode.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define LUMENO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMENO_ASAN 1
#endif
#endif
#ifdef LUMENO_ASAN
#include <sanitizer/asan_interface.h>
#define LUMENO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define LUMENO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define LUMENO_POISON(p, n) ((void)(p), (void)(n))
#define LUMENO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace lumeno {

namespace {

// Working memory of the Brotli decoder (its state, tables and window), kept per thread from one
// decode to the next so that its pages stay mapped: faulting them in again on every request cost
// more than the decoding itself. Every decode writes the window afresh; nothing decoded is reused.
class DecoderScratch {
public:
    static constexpr std::size_t kKeepAtMost = std::size_t{8} << 20;

    void begin() {
        used_ = 0;
        wanted_ = 0;
        // Under the address sanitizer, only the parts handed out and not yet released are usable.
        LUMENO_POISON(block_, capacity_);
    }
    void end() {
        // Grow to what this decode wanted, so the next one fits.
        if (wanted_ > capacity_ && wanted_ <= kKeepAtMost) {
            LUMENO_UNPOISON(block_, capacity_);
            std::free(block_);
            capacity_ = (wanted_ + 4095) & ~std::size_t{4095};
            block_ = static_cast<std::byte*>(std::malloc(capacity_));
            if (block_ == nullptr) capacity_ = 0;
        }
    }
    static void* allocate(void* self, std::size_t size) {
        auto& s = *static_cast<DecoderScratch*>(self);
        // Each piece starts on a cache line, after one line that holds its size.
        const std::size_t span = kHeader + ((size + kHeader - 1) & ~(kHeader - 1));
        s.wanted_ += span;
        if (s.used_ + span > s.capacity_) return std::malloc(size);
        std::byte* piece = s.block_ + s.used_;
        s.used_ += span;
        LUMENO_UNPOISON(piece, span);
        std::memcpy(piece, &size, sizeof size);
        LUMENO_POISON(piece, kHeader);
        return piece + kHeader;
    }
    static void release(void* self, void* p) {
        auto& s = *static_cast<DecoderScratch*>(self);
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const auto base = reinterpret_cast<std::uintptr_t>(s.block_);
        if (p == nullptr || at < base || at >= base + s.capacity_) {
            std::free(p);
            return;
        }
        // The space itself comes back when the next decode begins.
        std::byte* piece = static_cast<std::byte*>(p) - kHeader;
        LUMENO_UNPOISON(piece, kHeader);
        std::size_t size = 0;
        std::memcpy(&size, piece, sizeof size);
        LUMENO_POISON(piece, kHeader + size);
    }
    ~DecoderScratch() {
        LUMENO_UNPOISON(block_, capacity_);
        std::free(block_);
    }

private:
    static constexpr std::size_t kHeader = 64;
    std::byte* block_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t wanted_ = 0;
};

DecoderScratch& decoderScratch() {
    thread_local DecoderScratch scratch;
    return scratch;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> brotliDecode(std::span<const std::uint8_t> compressed) {
    DecoderScratch& scratch = decoderScratch();
    scratch.begin();
    BrotliDecoderState* state =
        BrotliDecoderCreateInstance(&DecoderScratch::allocate, &DecoderScratch::release, &scratch);
    if (state == nullptr) return std::nullopt;
    // The output is taken from the decoder's window and appended, so the body is never
    // zero-filled and rarely grows past the first guess.
    std::vector<std::uint8_t> out;
    out.reserve(std::max<std::size_t>(compressed.size() * 4, 1024));
    std::size_t availableIn = compressed.size();
    const std::uint8_t* nextIn = compressed.data();
    BrotliDecoderResult result;
    do {
        std::size_t availableOut = 0;
        result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, nullptr, nullptr);
        std::size_t size = 0;
        while (const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size)) {
            if (size == 0) break;
            out.insert(out.end(), chunk, chunk + size);
        }
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    scratch.end();
    // Trailing bytes after the stream's end mean a damaged entry too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || availableIn != 0) return std::nullopt;
    return out;
}

}  // namespace lumeno
