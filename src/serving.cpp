#include "serving.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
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

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Replaces each maximal invalid subpart with one U+FFFD, as the WHATWG decoder does.
std::string utf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t seen = 0;
        bool valid = true;
        while (seen < need) {
            if (i + 1 + seen >= n) {
                valid = false;
                break;
            }
            const auto c = static_cast<unsigned char>(bytes[i + 1 + seen]);
            const unsigned char lo = seen == 0 ? low : 0x80;
            const unsigned char hi = seen == 0 ? high : 0xBF;
            if (c < lo || c > hi) {
                valid = false;
                break;
            }
            ++seen;
        }
        if (valid) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            i += 1 + seen;
        }
    }
    return out;
}

using Bytes = std::span<const std::uint8_t>;

bool hasAt(Bytes data, std::size_t offset, std::string_view magic) {
    if (data.size() < offset + magic.size()) return false;
    return std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

std::uint32_t readLe32(Bytes data, std::size_t offset) {
    return std::uint32_t{data[offset]} | (std::uint32_t{data[offset + 1]} << 8) |
           (std::uint32_t{data[offset + 2]} << 16) | (std::uint32_t{data[offset + 3]} << 24);
}

std::optional<std::string_view> sniffIsoMedia(Bytes data) {
    if (!hasAt(data, 4, "ftyp") || data.size() < 12) return std::nullopt;
    const std::string_view brand(reinterpret_cast<const char*>(data.data() + 8), 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "mif1" ||
        brand == "msf1")
        return "image/heic";
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
    if (brand.substr(0, 3) == "3gp") return "video/3gpp";
    return "video/mp4";
}

std::optional<std::string_view> sniffBinary(Bytes d) {
    using namespace std::string_view_literals;
    // Executables.
    if (hasAt(d, 0, "\x00" "asm"sv)) return "application/wasm";
    if (hasAt(d, 0, "\x7F" "ELF")) return "application/x-executable";
    if (hasAt(d, 0, "MZ") && d.size() >= 0x40) {
        const std::uint32_t pe = readLe32(d, 0x3C);
        if (hasAt(d, pe, "PE\x00\x00"sv)) return "application/vnd.microsoft.portable-executable";
    }
    for (auto magic : {"\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv, "\xCE\xFA\xED\xFE"sv, "\xCF\xFA\xED\xFE"sv}) {
        if (hasAt(d, 0, magic)) return "application/x-mach-binary";
    }
    if (hasAt(d, 0, "dex\n")) return "application/vnd.android.dex";
    // E-books.
    if (hasAt(d, 0, "PK\x03\x04") && hasAt(d, 30, "mimetypeapplication/epub+zip")) return "application/epub+zip";
    if (hasAt(d, 60, "BOOKMOBI")) return "application/x-mobipocket-ebook";
    // Images.
    if (hasAt(d, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (hasAt(d, 0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (hasAt(d, 0, "GIF87a") || hasAt(d, 0, "GIF89a")) return "image/gif";
    if (hasAt(d, 0, "RIFF") && hasAt(d, 8, "WEBP")) return "image/webp";
    if (hasAt(d, 0, "BM") && d.size() >= 18) {
        const std::uint32_t header = readLe32(d, 14);
        if (header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124)
            return "image/bmp";
    }
    if (hasAt(d, 0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (hasAt(d, 0, "II*\x00"sv) || hasAt(d, 0, "MM\x00*"sv)) return "image/tiff";
    if (hasAt(d, 0, "8BPS")) return "image/vnd.adobe.photoshop";
    if (hasAt(d, 0, "\xFF\x0A") || hasAt(d, 0, "\x00\x00\x00\x0CJXL \r\n\x87\n"sv)) return "image/jxl";
    if (hasAt(d, 0, "\x00\x00\x00\x0CjP  \r\n\x87\n"sv)) return "image/jp2";
    if (auto iso = sniffIsoMedia(d)) return iso;
    // Video.
    if (hasAt(d, 0, "\x1A\x45\xDF\xA3")) {
        const std::string_view head(reinterpret_cast<const char*>(d.data()), std::min<std::size_t>(d.size(), 64));
        return head.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
    }
    if (hasAt(d, 0, "RIFF") && hasAt(d, 8, "AVI ")) return "video/x-msvideo";
    if (hasAt(d, 0, "FLV\x01")) return "video/x-flv";
    if (hasAt(d, 0, "\x00\x00\x01\xBA"sv) || hasAt(d, 0, "\x00\x00\x01\xB3"sv)) return "video/mpeg";
    if (hasAt(d, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11")) return "video/x-ms-asf";
    // Audio.
    if (hasAt(d, 0, "MThd")) return "audio/midi";
    if (hasAt(d, 0, "ID3") || hasAt(d, 0, "\xFF\xFB") || hasAt(d, 0, "\xFF\xF3") || hasAt(d, 0, "\xFF\xF2"))
        return "audio/mpeg";
    if (hasAt(d, 0, "fLaC")) return "audio/x-flac";
    if (hasAt(d, 0, "OggS")) return hasAt(d, 28, "OpusHead") ? "audio/opus" : "audio/ogg";
    if (hasAt(d, 0, "RIFF") && hasAt(d, 8, "WAVE")) return "audio/x-wav";
    if (hasAt(d, 0, "FORM") && hasAt(d, 8, "AIFF")) return "audio/aiff";
    if (hasAt(d, 0, "#!AMR\n")) return "audio/amr";
    if (hasAt(d, 0, "\xFF\xF1") || hasAt(d, 0, "\xFF\xF9")) return "audio/aac";
    // Fonts.
    if (hasAt(d, 0, "wOFF")) return "font/woff";
    if (hasAt(d, 0, "wOF2")) return "font/woff2";
    if (hasAt(d, 0, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
    if (hasAt(d, 0, "OTTO")) return "font/otf";
    // Documents.
    if (hasAt(d, 0, "%PDF")) return "application/pdf";
    if (hasAt(d, 0, "%!")) return "application/postscript";
    if (hasAt(d, 0, "{\\rtf")) return "application/rtf";
    if (hasAt(d, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "application/x-ole-storage";
    if (hasAt(d, 0, "SQLite format 3\x00"sv)) return "application/vnd.sqlite3";
    // Archives.
    if (hasAt(d, 0, "PK\x03\x04") || hasAt(d, 0, "PK\x05\x06") || hasAt(d, 0, "PK\x07\x08"))
        return "application/zip";
    if (hasAt(d, 257, "ustar")) return "application/x-tar";
    if (hasAt(d, 0, "Rar!\x1A\x07")) return "application/vnd.rar";
    if (hasAt(d, 0, "\x1F\x8B\x08")) return "application/gzip";
    if (hasAt(d, 0, "BZh")) return "application/x-bzip2";
    if (hasAt(d, 0, "7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
    if (hasAt(d, 0, "\xFD" "7zXZ\x00"sv)) return "application/x-xz";
    if (hasAt(d, 0, "\x28\xB5\x2F\xFD")) return "application/zstd";
    if (hasAt(d, 0, "\x04\x22\x4D\x18")) return "application/x-lz4";
    if (hasAt(d, 0, "MSCF")) return "application/vnd.ms-cab-compressed";
    if (hasAt(d, 0, "!<arch>\n")) return "application/x-unix-archive";
    if (hasAt(d, 0, "\xED\xAB\xEE\xDB")) return "application/x-rpm";
    if (hasAt(d, 0, "\x1F\x9D") || hasAt(d, 0, "\x1F\xA0")) return "application/x-compress";
    if (hasAt(d, 0x8001, "CD001")) return "application/x-iso9660-image";
    return std::nullopt;
}

bool isHtmlWhitespace(std::uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

std::uint8_t asciiUpper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 32) : c; }

bool looksLikeHtml(Bytes d) {
    static constexpr std::array<std::string_view, 17> kPatterns = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    std::size_t start = 0;
    while (start < d.size() && isHtmlWhitespace(d[start])) ++start;
    for (std::string_view pattern : kPatterns) {
        if (d.size() < start + pattern.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < pattern.size() && same; ++k) {
            same = asciiUpper(d[start + k]) == static_cast<std::uint8_t>(pattern[k]);
        }
        const std::uint8_t next = d[start + pattern.size()];
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

bool looksLikeXml(Bytes d) {
    std::size_t start = 0;
    while (start < d.size() && isHtmlWhitespace(d[start])) ++start;
    return hasAt(d, start, "<?xml");
}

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

std::string percentDecodeLossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return utf8Lossy(bytes);
}

std::string requestPathFor(std::string_view address) {
    address = address.substr(0, address.find_first_of("?#"));
    std::string_view path;
    if (address.starts_with(kPageOrigin)) path = address.substr(kPageOrigin.size());
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percentDecodeLossy(path);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

std::vector<std::string> lookupKeys(std::string_view requestPath) {
    const std::string path(requestPath);
    std::vector<std::string> keys;
    for (const std::string& text : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        keys.push_back(text.starts_with('/') ? text : "/" + text);
    }
    return keys;
}

std::optional<std::vector<std::uint8_t>> brotliDecode(std::span<const std::uint8_t> compressed) {
    DecoderScratch& scratch = decoderScratch();
    scratch.begin();
    BrotliDecoderState* state = BrotliDecoderCreateInstance(&DecoderScratch::allocate, &DecoderScratch::release, &scratch);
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

std::optional<std::string_view> sniffContentType(std::span<const std::uint8_t> bytes) {
    if (auto binary = sniffBinary(bytes)) return binary;
    if (looksLikeHtml(bytes)) return "text/html";
    if (looksLikeXml(bytes)) return "text/xml";
    if (hasAt(bytes, 0, "#!")) return "text/x-shellscript";
    return std::nullopt;
}

std::string_view extensionContentType(std::string_view requestPath) {
    const std::size_t dot = requestPath.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? requestPath : requestPath.substr(dot + 1);
    struct Row {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Row kTable[] = {
        {"bin", "application/octet-stream"}, {"css", "text/css"},        {"less", "text/css"},
        {"sass", "text/css"},                {"styl", "text/css"},       {"csv", "text/csv"},
        {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},           {"mjs", "text/javascript"}, {"json", "application/json"},
        {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},       {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},            {"txt", "text/plain"},
    };
    for (const Row& row : kTable) {
        if (row.ext == ext) return row.type;
    }
    return "text/html";
}

std::string_view contentTypeFor(std::string_view requestPath, std::span<const std::uint8_t> body) {
    if (!requestPath.ends_with(".svg")) {
        if (auto sniffed = sniffContentType(body); sniffed && *sniffed != "text/plain") return *sniffed;
    }
    return extensionContentType(requestPath);
}

ServedResponse serveRequest(const AssetTable& table, std::string_view address) {
    const std::string requestPath = requestPathFor(address);
    for (const std::string& key : lookupKeys(requestPath)) {
        const AssetEntry* entry = table.find(key);
        if (entry == nullptr) continue;
        auto decoded = brotliDecode(entry->compressed);
        if (!decoded) continue;
        ServedResponse response;
        response.contentType = std::string(contentTypeFor(requestPath, *decoded));
        response.body = std::move(*decoded);
        return response;
    }
    ServedResponse failure;
    failure.status = 500;
    failure.contentType = "text/plain";
    const std::string_view text = "no page file answers this address, not even /index.html";
    failure.body.assign(text.begin(), text.end());
    return failure;
}

}  // namespace lumeno
