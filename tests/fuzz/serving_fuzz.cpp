// libFuzzer target for the request path of the page scheme: address -> request path -> tries ->
// decode -> content type.
//
// Input: an address text, then optionally a 0x00 byte and a payload. The address is served as it
// is and behind the page origin; the payload is sniffed, served raw as an entry's compressed
// bytes, and compressed and decoded again.
#include "brotli_decode.hpp"
#include "content_signatures.hpp"
#include "serving.hpp"

#include <brotli/encode.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace lumeno;

namespace {

// The buffer is the encoder's worst-case bound plus slack, then shrunk to the size the encoder
// reports. A failed encode aborts so that the fuzzer records it as a crash.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> in, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                               out.data()))
        std::abort();
    out.resize(size);
    return out;
}

// Views the same characters without copying, so the span is valid only while s's storage lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An independent UTF-8 check. It rejects stray continuation bytes, lead bytes of five or more
// bytes, overlong forms, surrogates and anything above U+10FFFF. For example, "\xC0\x80" builds cp
// 0, which is below the two-byte minimum 0x80, so it fails.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t need;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + need, so it must be inside the string. "\xE2\x82"
        // has i = 0, need = 2 and size 2, and is rejected as truncated.
        if (i + need >= s.size()) return false;
        for (std::size_t k = 1; k <= need; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Indexed by need: the smallest code point each sequence length may encode.
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

// Unlike assert, this stays active in every build. It prints the failed condition and aborts,
// which libFuzzer reports as a crash.
#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

// A page like the real one, plus files reached only through the later tries. Each file carries
// the type its content signature gives, read off by hand.
struct Page {
    // Deques keep references to existing elements valid across push_back, so anything that refers
    // into keys, texts or compressed survives later additions.
    std::deque<std::string> keys;
    std::deque<std::string> texts;
    std::deque<std::optional<std::string_view>> signatures;
    std::deque<std::vector<std::uint8_t>> compressed;
    // True for entries whose bytes are not a valid stream. expectedFile skips them, as serving is
    // expected to.
    std::deque<bool> damaged;
    std::vector<AssetEntry> entries;

    void add(std::string key, std::string text, std::optional<std::string_view> signature = std::nullopt) {
        keys.push_back(std::move(key));
        texts.push_back(std::move(text));
        signatures.push_back(signature);
        compressed.push_back(compress(bytes(texts.back()), 11));
        damaged.push_back(false);
    }
    void addDamaged(std::string key, std::vector<std::uint8_t> raw) {
        keys.push_back(std::move(key));
        texts.emplace_back();
        signatures.emplace_back();
        compressed.push_back(std::move(raw));
        damaged.push_back(true);
    }
    // entries is rebuilt from scratch on each call, so it always matches the files added so far.
    AssetTable table() {
        entries.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], compressed[i]});
        return AssetTable{entries, {}};
    }
};

// Built on the first call and never deleted, so every fuzz run shares one page.
Page& page() {
    static Page* p = [] {
        auto* made = new Page;
        made->add("/vue.k2.js", "export const a=1;\n");
        made->add("/index.m1.js", "import{a}from\"/vue.k2.js\";console.log(a);\n");
        made->add("/index.s3.css", "*,:after{box-sizing:border-box}\n");
        made->add("/web.p4.js", "export class WebPrefs{}\n");
        // Only files whose content carries a signature name it. The rest take their type from the
        // extension.
        made->add("/index.html", "<!doctype html>\n<html><body><div id=\"app\"></div></body></html>\n", "text/html");
        made->add("/search.html", "<p>search</p>", "text/html");
        // The content looks like SVG but has no signature, so "docs/index.html" is typed by its
        // extension as text/html.
        made->add("/docs/index.html", "<svg/>");
        made->add("/docs.html", "<p>docs</p>", "text/html");
        // The explicit length keeps the embedded NUL bytes that a plain literal would cut off.
        made->add("/logo.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png");
        // These bytes count as undecodable, so a request for "broken.js" falls through to the
        // later tries and ends at index.html.
        made->addDamaged("/broken.js", {0x1b, 0xff, 0x00, 0x42, 0x13});
        return made;
    }();
    return *p;
}

// The type of a request path's extension, read from the table apart from the code under test.
std::string_view typeOfExtension(std::string_view requestPath) {
    static const std::map<std::string_view, std::string_view> table = {{"bin", "application/octet-stream"},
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
                                                                       {"txt", "text/plain"}};
    // Without a dot the whole path is the lookup key, so "docs" is not found and gives
    // "text/html". "index.s3.css" looks up "css" and gives text/css.
    const std::size_t dot = requestPath.rfind('.');
    const auto found = table.find(dot == std::string_view::npos ? requestPath : requestPath.substr(dot + 1));
    return found == table.end() ? "text/html" : found->second;
}

// The signature first unless the path ends in .svg, then the extension; a text/plain match counts
// as none.
std::string_view typeFor(std::string_view requestPath, std::optional<std::string_view> signature) {
    // A .svg path always takes its type from the extension. A text/plain signature is ignored, and
    // the type falls back to the extension.
    if (!requestPath.ends_with(".svg") && signature && *signature != "text/plain") return *signature;
    return typeOfExtension(requestPath);
}

// The request path worked out plainly, as bytes before the UTF-8 repair.
std::string plainRequestPath(std::string_view address) {
    const std::size_t cut = address.find_first_of("?#");
    if (cut != std::string_view::npos) address = address.substr(0, cut);
    std::string_view path = address.starts_with("app://localhost") ? address.substr(15) : std::string_view{};
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string bytes;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both hex digits must be present. "%4" or "%zz" stay as literal characters.
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2])) {
            bytes.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            bytes.push_back(path[i]);
        }
    }
    // An empty path, for the bare origin or a non-matching address, stands for the entry document.
    if (bytes.empty()) return "index.html";
    if (bytes.front() == '/') bytes.erase(0, 1);
    return bytes;
}

// The file of the first try that names a file that decodes.
std::optional<std::size_t> expectedFile(const Page& p, const std::string& requestPath) {
    // The tries are the path, then ".html", then "/index.html", then the root "index.html", in
    // that order. For example, "docs" misses "/docs", finds "/docs.html" and expects
    // "<p>docs</p>".
    for (const std::string& text :
         {requestPath, requestPath + ".html", requestPath + "/index.html", std::string("index.html")}) {
        // Keys are stored with a leading slash, so one is added when the try lacks it.
        const std::string key = text.starts_with('/') ? text : "/" + text;
        for (std::size_t i = 0; i < p.keys.size(); ++i) {
            if (p.keys[i] == key && !p.damaged[i]) return i;
        }
    }
    return std::nullopt;
}

// Every request must answer 200 because the final try, index.html, always exists and decodes.
void checkServed(const Page& p, const ServedResponse& r, const std::string& requestPath) {
    CHECK(r.status == 200);
    const std::optional<std::size_t> file = expectedFile(p, requestPath);
    CHECK(file.has_value());
    CHECK(std::string(r.body.begin(), r.body.end()) == p.texts[*file]);
    CHECK(r.contentType == typeFor(requestPath, p.signatures[*file]));
}

}  // namespace

// The input splits at the first NUL byte. With no NUL the whole input is the address and the
// payload is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view address = input.substr(0, split);
    const std::string_view payload = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    // Whatever the escapes, the decoded path is valid UTF-8.
    const std::string decoded = percentDecodeLossy(address);
    // Invalid byte sequences produced by %XX escapes must be repaired, so the decoded text is
    // valid UTF-8 for any input.
    CHECK(validUtf8(decoded));
    const std::string requestPath = requestPathFor(address);
    CHECK(validUtf8(requestPath));
    // Where the plain reading is already valid UTF-8 there is nothing to repair: both agree.
    if (const std::string plain = plainRequestPath(address); validUtf8(plain)) CHECK(requestPath == plain);

    const std::vector<std::string> keys = lookupKeys(requestPath);
    // Always four tries, each with a leading slash, ending at the root document.
    CHECK(keys.size() == 4);
    for (const std::string& key : keys) CHECK(key.starts_with('/'));
    CHECK(keys.back() == "/index.html");

    Page& p = page();
    const AssetTable table = p.table();
    checkServed(p, serveRequest(table, address), requestPath);
    // The same address nested after the page origin. Its request path is recomputed, not reused.
    const std::string behindOrigin = std::string(kPageOrigin) + "/" + std::string(address);
    checkServed(p, serveRequest(table, behindOrigin), requestPathFor(behindOrigin));

    // Sniffing must look only inside the bytes it is given.
    const auto raw = bytes(payload);
    // Only the payload bytes are passed in, so any read past them shows up under the fuzzer's
    // sanitizers.
    const auto sniffed = sniffContentType(raw);
    if (sniffed) CHECK(!sniffed->empty());
    // The extension table in this file and the one under test must agree for every request path.
    CHECK(extensionContentType(requestPath) == typeOfExtension(requestPath));
    CHECK(contentTypeFor(requestPath, raw) == typeFor(requestPath, sniffed));
    // Appending ".svg" must force image/svg+xml whatever the bytes sniff as.
    CHECK(contentTypeFor(requestPath + ".svg", raw) == "image/svg+xml");

    // Arbitrary entry bytes either decode or count as absent.
    if (!payload.empty()) {
        // The payload is served as if it were compressed entry bytes. p.compressed[4] is the fifth
        // file added, index.html, which serves as the fallback.
        std::vector<AssetEntry> one = {{"/fuzz", raw}, {"/index.html", p.compressed[4]}};
        const ServedResponse r = serveRequest(AssetTable{one, {}}, "app://localhost/fuzz");
        CHECK(r.status == 200);
        const auto direct = brotliDecode(raw);
        if (direct) {
            CHECK(r.body == *direct);
        } else {
            // Payload bytes that do not decode count as absent, so the request falls through to
            // index.html.
            CHECK(std::string(r.body.begin(), r.body.end()) == p.texts[4]);
        }

        // A real stream of the payload decodes back to it exactly, whatever its ratio.
        const auto stream = compress(raw, 1);
        const auto back = brotliDecode(stream);
        CHECK(back.has_value());
        CHECK(back->size() == raw.size() && std::memcmp(back->data(), raw.data(), raw.size()) == 0);
        auto truncated = stream;
        // A complete stream is never empty, so pop_back is valid. Losing its last byte must make
        // the decode fail.
        truncated.pop_back();
        CHECK(!brotliDecode(truncated).has_value());
    }
    return 0;
}
