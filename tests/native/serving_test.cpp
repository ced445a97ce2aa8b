/*
 * Tests how request addresses are served from a table of Brotli streams. pageFixture builds a
 * small page set. serveRequest turns an address into a path, tries the keys lookupKeys lists,
 * serves the first entry that decodes cleanly, and types the body. Further tests cover the decoder
 * on large, damaged, truncated and repeated input, lossy percent decoding, sniffing by signature,
 * and the choice between signature and extension.
 */
#include "serving.hpp"
#include "brotli_decode.hpp"
#include "content_signatures.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

using namespace lumeno;
using lumeno::testing::FixtureTable;

namespace {

constexpr std::string_view kIndex =
    "<!doctype html>\n<html lang=\"en\"><head></head><body><div id=\"app\"></div></body></html>\n";
constexpr std::string_view kMain = "import{a as b}from\"/vue.k2.js\";console.log(b);\n";
constexpr std::string_view kVue = "export const a=1;\n";
constexpr std::string_view kPrefs = "export class WebPrefs{}\n";
constexpr std::string_view kCss = "*,:after{box-sizing:border-box}\n";

// Five entries, with index.html as the key every lookup tries last.
FixtureTable pageFixture() {
    FixtureTable files;
    files.addText("/vue.k2.js", kVue);
    files.addText("/index.m1.js", kMain);
    files.addText("/index.s3.css", kCss);
    files.addText("/web.p4.js", kPrefs);
    files.addText("/index.html", kIndex);
    return files;
}

// Copies the body bytes into a string so they compare directly with the fixture text.
std::string bodyText(const ServedResponse& r) { return {r.body.begin(), r.body.end()}; }

TEST(Serving, AddressesMapToFilesAndTypes) {
    const FixtureTable files = pageFixture();
    const AssetTable table = files.table();
    struct Case {
        std::string_view address;
        std::string_view body;
        std::string_view type;
    };
    // Query and fragment are dropped at whichever of ? or # comes first. One trailing slash is
    // cut, so vue.k2.js/ finds the file while vue.k2.js// keeps a slash and falls back to the
    // index. A leading double slash still resolves.
    const Case cases[] = {
        {"app://localhost", kIndex, "text/html"},
        {"app://localhost/", kIndex, "text/html"},
        {"app://localhost/index.html", kIndex, "text/html"},
        {"app://localhost/index.m1.js?v=3#top", kMain, "text/javascript"},
        {"app://localhost/index.m1.js#frag?x", kMain, "text/javascript"},
        {"app://localhost/index%2Em1.js", kMain, "text/javascript"},
        {"app://localhost/index%2em1.js", kMain, "text/javascript"},
        {"app://localhost/vue.k2.js/", kVue, "text/javascript"},
        {"app://localhost/vue.k2.js//", kIndex, "text/html"},
        // The slash is cut before decoding: an escaped one stays and names no file.
        {"app://localhost/vue.k2.js%2F", kIndex, "text/html"},
        {"app://localhost//web.p4.js", kPrefs, "text/javascript"},
        {"app://localhost/index.s3.css", kCss, "text/css"},
        {"app://localhost/search", kIndex, "text/html"},
        {"app://localhost/settings/", kIndex, "text/html"},
        {"app://localhost/people?tab=1", kIndex, "text/html"},
        // A missing script is answered with the entry document, typed by its content.
        {"app://localhost/missing.js", kIndex, "text/html"},
        // A request path ending in .svg skips the content check.
        {"app://localhost/missing.svg", kIndex, "image/svg+xml"},
        {"app://localhost/a/b/missing.css", kIndex, "text/html"},
        // Not our origin: an empty path, neither the text after another host nor the whole address.
        {"https://example.invalid/index.m1.js", kIndex, "text/html"},
        {"/index.m1.js", kIndex, "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address));
        const ServedResponse r = serveRequest(table, c.address);
        // Every case answers 200, fallbacks included.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(bodyText(r), c.body);
        EXPECT_EQ(r.contentType, c.type);
    }
}

TEST(Serving, LookupTriesInOrder) {
    // A missing leading slash is added. The keys are the path, the path plus .html, the path as a
    // folder with index.html, and finally /index.html.
    EXPECT_EQ(lookupKeys("search"),
              (std::vector<std::string>{"/search", "/search.html", "/search/index.html", "/index.html"}));
    EXPECT_EQ(lookupKeys("/web.p4.js"),
              (std::vector<std::string>{"/web.p4.js", "/web.p4.js.html", "/web.p4.js/index.html", "/index.html"}));
    FixtureTable files = pageFixture();
    files.addText("/search.html", "<p>search page</p>");
    files.addText("/docs/index.html", "<p>docs</p>");
    const AssetTable table = files.table();
    // search matches /search.html on the second key; docs/ loses its trailing slash and matches
    // /docs/index.html on the third.
    EXPECT_EQ(bodyText(serveRequest(table, "app://localhost/search")), "<p>search page</p>");
    EXPECT_EQ(bodyText(serveRequest(table, "app://localhost/docs/")), "<p>docs</p>");
}

TEST(Serving, DamagedOrMissingEntries) {
    FixtureTable files = pageFixture();
    files.add("/report", {0x1b, 0xff, 0x00, 0x42, 0x13});  // not a Brotli stream
    files.addText("/report.html", "<html>report</html>");
    auto trailing = lumeno::testing::brotli("ok");
    trailing.push_back(0x00);  // bytes after the stream's end
    files.add("/trailing.js", trailing);
    const AssetTable table = files.table();
    // /report fails to decode and is skipped, so the next key, /report.html, is served.
    EXPECT_EQ(bodyText(serveRequest(table, "app://localhost/report")), "<html>report</html>");
    // Bytes after a valid stream count as a failed decode. With no .html or folder entry the
    // lookup ends at the index.
    EXPECT_EQ(bodyText(serveRequest(table, "app://localhost/trailing.js")), kIndex);

    FixtureTable noEntry;
    noEntry.addText("/index.m1.js", kMain);
    // With no index.html there is nothing to fall back on, so the answer is a 500 with a
    // plain-text body.
    const ServedResponse failure = serveRequest(noEntry.table(), "app://localhost/other");
    EXPECT_EQ(failure.status, 500);
    EXPECT_EQ(failure.contentType, "text/plain");
    EXPECT_FALSE(failure.body.empty());
}

TEST(Serving, DecodingTakesAnySizeAndNeverCaches) {
    std::string big;
    // i*7919 stays below about 3.2e8 for these i, well within int, and the remainder gives varied
    // numbers, so the text compresses but not trivially.
    for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const auto compressed = lumeno::testing::brotli(big);
    ASSERT_LT(compressed.size() * 4, big.size());  // the first output buffer must have to grow
    const auto decoded = brotliDecode(compressed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), big);
    // An empty stream decodes to an empty vector, not to nullopt.
    EXPECT_EQ(brotliDecode(lumeno::testing::brotli("")), std::vector<std::uint8_t>{});

    // Bytes that change in place (same key, same address, same size) are decoded anew: a cache
    // keyed by anything but the bytes themselves would serve the old text.
    const std::string one = "<!doctype html><title>one</title>";
    const std::string two = "<!doctype html><title>two</title>";
    const auto twoStream = lumeno::testing::brotli(two);
    std::vector<std::uint8_t> bytes = lumeno::testing::brotli(one);
    ASSERT_EQ(bytes.size(), twoStream.size());
    // The test relies on the table seeing later writes into bytes; the two streams have equal
    // length, so the copy fits in place.
    const AssetEntry entries[] = {{"/index.html", bytes}};
    const AssetTable table{entries, {}};
    EXPECT_EQ(bodyText(serveRequest(table, "app://localhost/")), one);
    EXPECT_EQ(brotliDecode(bytes), lumeno::testing::bytesOf(one));
    // The stream is overwritten in place, and the same address must now give the second text.
    std::copy(twoStream.begin(), twoStream.end(), bytes.begin());
    EXPECT_EQ(bodyText(serveRequest(table, "app://localhost/")), two);
    EXPECT_EQ(brotliDecode(bytes), lumeno::testing::bytesOf(two));
}

// The decoder's working memory outlives a decode; each decode must still give its own bytes,
// whatever came before it (bigger, smaller, damaged, cut short).
TEST(Serving, BackToBackDecodesOfMixedSizes) {
    std::string big;
    // The product is taken in unsigned arithmetic, wrapping modulo 2^32 before the remainder.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 2654435761u % 1000003) + ",";
    std::string bigger = big + big;
    // Reversing the second copy makes bigger differ from big past its first half, so stale output
    // from an earlier decode would show.
    std::reverse(bigger.begin() + big.size(), bigger.end());
    const std::string small = "export const a=1;\n";
    const auto bigStream = lumeno::testing::brotli(big);
    auto cut = lumeno::testing::brotli(bigger);
    // Half a stream ends early and must fail to decode.
    cut.resize(cut.size() / 2);
    struct Step {
        std::string_view name;
        std::vector<std::uint8_t> stream;
        std::optional<std::string_view> text;
    };
    const Step steps[] = {
        {"small first", lumeno::testing::brotli(small), small},
        {"big", bigStream, big},
        {"small after big", lumeno::testing::brotli(small), small},
        {"bigger than any before", lumeno::testing::brotli(bigger), bigger},
        {"cut short", cut, std::nullopt},
        {"not a stream", {0x1b, 0xff, 0x00, 0x42, 0x13}, std::nullopt},
        {"big again", bigStream, big},
        {"empty", lumeno::testing::brotli(""), ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name));
        const auto decoded = brotliDecode(step.stream);
        // The ASSERT stops the step before step.text is dereferenced when a decode meant to fail
        // has succeeded.
        ASSERT_EQ(decoded.has_value(), step.text.has_value());
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *step.text);
        }
    }
}

TEST(PercentDecoding, InvalidUtf8BecomesReplacement) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Valid UTF-8 passes through unchanged. A truncated sequence becomes one replacement
    // character; a surrogate half, an overlong form or a code point past the Unicode range gives
    // one per byte. A % without two hex digits stays as written, and %2541 becomes %41 because
    // decoding runs once.
    const Case cases[] = {
        {"plain/path.js", "plain/path.js"},
        {"%41%62%2e", "Ab."},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%C3", "a\xEF\xBF\xBD"},
        {"%C3%28", "\xEF\xBF\xBD("},
        {"%E2%82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"%E2%82%41",
         "\xEF\xBF\xBD"
         "A"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%2541", "%41"},  // decoded once only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(percentDecodeLossy(c.input), c.expected);
    }
    // requestPathFor drops scheme and host, decodes the rest lossily, and returns it without its
    // leading slash.
    EXPECT_EQ(requestPathFor("app://localhost/%FFx.js"), "\xEF\xBF\xBDx.js");
}

TEST(ContentSignatures, BinaryThenHtmlThenXmlThenScript) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::optional<std::string_view> type;
    };
    using namespace std::string_literals;
    // Binary signatures come first. HTML is recognised after leading whitespace, DOCTYPE in
    // capitals included, only when the tag is followed by a blank or >, so <pre> and a bare <html
    // at the end give nothing. SVG markup, plain script and style, text starting with BM, and
    // empty input all give nullopt.
    const Case cases[] = {
        {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
        {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"wav", "RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav"},
        {"pdf", "%PDF-1.7\n"s, "application/pdf"},
        {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
        {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/gzip"},
        {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"elf",
         "\x7F"
         "ELF\x02\x01\x01"s,
         "application/x-executable"},
        {"mp4",
         "\0\0\0\x18"
         "ftypmp42\0\0\0\0"s,
         "video/mp4"},
        {"doctype", "<!doctype html>\n<html>"s, "text/html"},
        {"doctype upper, leading space", " \t\r\n<!DOCTYPE HTML>"s, "text/html"},
        {"head tag", "<head><title>x</title>"s, "text/html"},
        {"script with blank", "<script src=a.js></script>"s, "text/html"},
        {"comment", "<!-- note -->"s, "text/html"},
        {"p tag", "<p>hello</p>"s, "text/html"},
        {"pre is not p", "<pre>code</pre>"s, std::nullopt},
        {"tag at end of data", "<html"s, std::nullopt},
        {"xml", "<?xml version=\"1.0\"?><svg/>"s, "text/xml"},
        {"shell", "#!/bin/sh\necho hi\n"s, "text/x-shellscript"},
        {"javascript", "import{a}from\"/x.js\";"s, std::nullopt},
        {"css", "*,:before{margin:0}"s, std::nullopt},
        {"svg markup", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, std::nullopt},
        {"two bytes BM of text", "BMW is a car maker, not a bitmap."s, std::nullopt},
        {"empty", ""s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const auto bytes = lumeno::testing::bytesOf(c.bytes);
        EXPECT_EQ(sniffContentType(bytes), c.type);
    }
}

TEST(ContentSignatures, SignatureBeatsExtensionUnlessSvg) {
    const auto png = lumeno::testing::bytesOf(std::string("\x89PNG\r\n\x1A\n\0\0", 10));
    const auto html = lumeno::testing::bytesOf("<html><body></body></html>");
    const auto text = lumeno::testing::bytesOf("plain words");
    struct Case {
        std::string_view path;
        const std::vector<std::uint8_t>* body;
        std::string_view type;
    };
    // A sniffed signature wins over the extension unless the path ends in .svg. Text with no
    // signature is typed by its extension, and archive.tar.gz, a path with no extension or an
    // upper-case JS all give text/html. A dot in a folder name is not taken as an extension.
    const Case cases[] = {
        {"logo.css", &png, "image/png"},
        {"logo.svg", &png, "image/svg+xml"},
        {"page.js", &html, "text/html"},
        {"notes.txt", &text, "text/plain"},
        {"data.json", &text, "application/json"},
        {"data.jsonld", &text, "application/ld+json"},
        {"favicon.ico", &text, "image/vnd.microsoft.icon"},
        {"clip.mp4", &text, "video/mp4"},
        {"a.mjs", &text, "text/javascript"},
        {"theme.styl", &text, "text/css"},
        {"table.csv", &text, "text/csv"},
        {"doc.rtf", &text, "application/rtf"},
        {"blob.bin", &text, "application/octet-stream"},
        {"archive.tar.gz", &text, "text/html"},
        {"search", &text, "text/html"},
        {"dir.v2/file", &text, "text/html"},
        {"UPPER.JS", &text, "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(contentTypeFor(c.path, *c.body), c.type);
    }
}

}  // namespace
