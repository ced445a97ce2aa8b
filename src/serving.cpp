/*
 * Answers an address with an embedded page file. The address becomes a request path: query and
 * fragment are dropped, the origin is stripped and the rest is percent-decoded. The path yields up
 * to four table keys, and the first key whose entry decodes supplies the body, with a type taken
 * from its content or else from its extension.
 */
#include "serving.hpp"

#include "brotli_decode.hpp"
#include "content_signatures.hpp"

namespace lumeno {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// U+FFFD in UTF-8.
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
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, fall to the else branch
        // and become one replacement each.
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // Narrowing the second byte's range refuses overlong forms, surrogates and code points
            // above U+10FFFF.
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
            // The byte that broke the sequence is not consumed and starts the next round. For
            // "\xE2\x82A", one U+FFFD is written and then 'A' is copied.
            i += 1 + seen;
        }
    }
    return out;
}

}  // namespace

std::string percentDecodeLossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Malformed escapes such as "%zz" or a cut "%4" are kept as literal text.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // Decoded bytes may form invalid UTF-8, hence the lossy pass.
    return utf8Lossy(bytes);
}

std::string requestPathFor(std::string_view address) {
    address = address.substr(0, address.find_first_of("?#"));
    std::string_view path;
    // An address outside the page origin leaves the path empty, so it is served as index.html.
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
    // "docs" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last key makes
    // any unknown path fall back to the index page.
    for (const std::string& text : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        keys.push_back(text.starts_with('/') ? text : "/" + text);
    }
    return keys;
}

std::string_view extensionContentType(std::string_view requestPath) {
    const std::size_t dot = requestPath.rfind('.');
    // A path without a dot is looked up as a whole, and a name with no matching row is typed as
    // text/html.
    const std::string_view ext = dot == std::string_view::npos ? requestPath : requestPath.substr(dot + 1);
    struct Row {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Row kTable[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const Row& row : kTable) {
        if (row.ext == ext) return row.type;
    }
    return "text/html";
}

std::string_view contentTypeFor(std::string_view requestPath, std::span<const std::uint8_t> body) {
    // SVG skips sniffing because its XML text would otherwise be sniffed as text/xml.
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
        // A damaged entry does not end the lookup; the next key is tried.
        if (!decoded) continue;
        ServedResponse response;
        response.contentType = std::string(contentTypeFor(requestPath, *decoded));
        response.body = std::move(*decoded);
        return response;
    }
    // Status 500 is reached only when no key finds an entry that decodes, including the index.html
    // fallback.
    ServedResponse failure;
    failure.status = 500;
    failure.contentType = "text/plain";
    const std::string_view text = "no page file answers this address, not even /index.html";
    failure.body.assign(text.begin(), text.end());
    return failure;
}

}  // namespace lumeno
