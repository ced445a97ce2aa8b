/*
 * Guesses a media type from the leading bytes of a body. Binary signatures are tried first, then
 * HTML, XML and a shebang. Within each check the first match wins, so the order of the tests
 * decides between formats that share a prefix.
 */
#include "content_signatures.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace lumeno {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool hasAt(Bytes data, std::size_t offset, std::string_view magic) {
    // Inputs too short for the signature at that offset are a plain mismatch, so callers may test
    // far offsets without checking the size themselves.
    if (data.size() < offset + magic.size()) return false;
    return std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

// Little-endian, and not bounds-checked: each caller checks the size first.
std::uint32_t readLe32(Bytes data, std::size_t offset) {
    return std::uint32_t{data[offset]} | (std::uint32_t{data[offset + 1]} << 8) |
           (std::uint32_t{data[offset + 2]} << 16) | (std::uint32_t{data[offset + 3]} << 24);
}

std::optional<std::string_view> sniffIsoMedia(Bytes data) {
    // The box type sits at offset 4 and the major brand at 8. The size check keeps the 4-byte
    // brand read in bounds.
    if (!hasAt(data, 4, "ftyp") || data.size() < 12) return std::nullopt;
    const std::string_view brand(reinterpret_cast<const char*>(data.data() + 8), 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "mif1" || brand == "msf1")
        return "image/heic";
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
    // Every brand starting with those three letters counts, and any brand not listed above falls
    // back to video/mp4.
    if (brand.substr(0, 3) == "3gp") return "video/3gpp";
    return "video/mp4";
}

// The order matters. The e-book test looks for a mimetype entry at offset 30 of a zip, so it has
// to come before the generic zip test further down. The RIFF and FORM containers are told apart by
// the tag at offset 8.
std::optional<std::string_view> sniffBinary(Bytes d) {
    using namespace std::string_view_literals;
    // Executables.
    if (hasAt(d, 0,
              "\x00"
              "asm"sv))
        return "application/wasm";
    if (hasAt(d, 0,
              "\x7F"
              "ELF"))
        return "application/x-executable";
    // Requiring 0x40 bytes keeps the read at 0x3C in bounds. The offset read from the file can be
    // any value, and hasAt rejects one that points past the end.
    if (hasAt(d, 0, "MZ") && d.size() >= 0x40) {
        const std::uint32_t pe = readLe32(d, 0x3C);
        if (hasAt(d, pe, "PE\x00\x00"sv)) return "application/vnd.microsoft.portable-executable";
    }
    // The same signature in both byte orders and both word sizes.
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
    // At least 18 bytes keep the read at offset 14 in bounds. Only the listed header sizes are
    // accepted, so a text that merely starts with those two letters is not taken for an image.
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
    // The ISO media check comes after the fixed image signatures and before the video ones.
    if (auto iso = sniffIsoMedia(d)) return iso;
    // Video.
    if (hasAt(d, 0, "\x1A\x45\xDF\xA3")) {
        // Only the first 64 bytes are searched; a stream whose doc type text lies further in is
        // reported as the broader type.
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
    // The codec is named by the header of the first packet, at offset 28.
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
    if (hasAt(d, 0, "PK\x03\x04") || hasAt(d, 0, "PK\x05\x06") || hasAt(d, 0, "PK\x07\x08")) return "application/zip";
    // The archive marker sits at offset 257, so bodies shorter than 262 bytes never match.
    if (hasAt(d, 257, "ustar")) return "application/x-tar";
    if (hasAt(d, 0, "Rar!\x1A\x07")) return "application/vnd.rar";
    if (hasAt(d, 0, "\x1F\x8B\x08")) return "application/gzip";
    if (hasAt(d, 0, "BZh")) return "application/x-bzip2";
    if (hasAt(d, 0, "7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
    if (hasAt(d, 0,
              "\xFD"
              "7zXZ\x00"sv))
        return "application/x-xz";
    if (hasAt(d, 0, "\x28\xB5\x2F\xFD")) return "application/zstd";
    if (hasAt(d, 0, "\x04\x22\x4D\x18")) return "application/x-lz4";
    if (hasAt(d, 0, "MSCF")) return "application/vnd.ms-cab-compressed";
    if (hasAt(d, 0, "!<arch>\n")) return "application/x-unix-archive";
    if (hasAt(d, 0, "\xED\xAB\xEE\xDB")) return "application/x-rpm";
    if (hasAt(d, 0, "\x1F\x9D") || hasAt(d, 0, "\x1F\xA0")) return "application/x-compress";
    // The offset is 0x8001, so only bodies longer than that can match.
    if (hasAt(d, 0x8001, "CD001")) return "application/x-iso9660-image";
    return std::nullopt;
}

bool isHtmlWhitespace(std::uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

std::uint8_t asciiUpper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 32) : c; }

// Skips leading whitespace, upper-cases the input and compares it with the patterns, which are
// written in upper case. The byte after a match must be a space or '>'. For "  <br>", "<B" fails
// on 'R' and then "<BR" matches; "<abbr>" matches nothing.
bool looksLikeHtml(Bytes d) {
    static constexpr std::array<std::string_view, 17> kPatterns = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    std::size_t start = 0;
    while (start < d.size() && isHtmlWhitespace(d[start])) ++start;
    for (std::string_view pattern : kPatterns) {
        // A match needs one byte after the pattern, so a body that ends right after "<HTML" is not
        // HTML.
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
    // Unlike the HTML patterns, the XML declaration is matched case-sensitively.
    return hasAt(d, start, "<?xml");
}

}  // namespace

// Binary signatures win over the text checks. For example, "#!AMR\n" is reported as audio/amr
// before the shebang test could claim it as a shell script.
std::optional<std::string_view> sniffContentType(std::span<const std::uint8_t> bytes) {
    if (auto binary = sniffBinary(bytes)) return binary;
    if (looksLikeHtml(bytes)) return "text/html";
    if (looksLikeXml(bytes)) return "text/xml";
    if (hasAt(bytes, 0, "#!")) return "text/x-shellscript";
    return std::nullopt;
}

}  // namespace lumeno
