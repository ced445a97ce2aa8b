// Built once against each executable's page table: LUMENO_PAGE_DIR is the folder its page build
// wrote, the LUMENO_*_URL values the endpoints that build was made for.
#include "assets.hpp"
#include "brotli_decode.hpp"
#include "serving.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace lumeno;
namespace fs = std::filesystem;

namespace {

std::string decodedText(const AssetEntry& entry) {
    const auto decoded = brotliDecode(entry.compressed);
    return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

// The page files a text names: "/name" or "./name" in quotes of any kind, ending in .js or .css.
std::set<std::string> namedFiles(std::string_view text) {
    std::set<std::string> keys;
    const auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char quote = text[at];
        if (quote != '"' && quote != '\'' && quote != '`') continue;
        std::size_t start = at + 1;
        if (text.substr(start, 2) == "./") ++start;
        if (start >= text.size() || text[start] != '/') continue;
        std::size_t end = start + 1;
        while (end < text.size() && nameChar(text[end])) ++end;
        if (end >= text.size() || text[end] != quote) continue;
        const std::string_view key = text.substr(start, end - start);
        if (key.ends_with(".js") || key.ends_with(".css")) keys.insert(std::string(key));
    }
    return keys;
}

// Which of the five page files a key is: the middle of each name is the page build's content hash.
std::string kindOf(std::string_view key) {
    if (key == "/index.html") return "entry document";
    const auto named = [key](std::string_view stem, std::string_view extension) {
        return key.starts_with(stem) && key.ends_with(extension) && key.size() > stem.size() + extension.size();
    };
    if (named("/index.", ".js")) return "start-up module";
    if (named("/index.", ".css")) return "stylesheet";
    if (named("/vue.", ".js")) return "framework";
    if (named("/web.", ".js")) return "preferences module";
    return "unknown";
}

// The executable must carry exactly what the page build wrote, byte for byte.
TEST(EmbeddedPage, HoldsExactlyThePageBuild) {
    std::map<std::string, std::string> built;
    for (const auto& item : fs::recursive_directory_iterator(LUMENO_PAGE_DIR)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string key = "/";
        key += fs::relative(item.path(), LUMENO_PAGE_DIR).generic_string();
        built[key] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const AssetTable& table = embeddedAssets();
    ASSERT_EQ(table.entries.size(), built.size());
    std::size_t scripts = 0;
    for (const AssetEntry& entry : table.entries) {
        SCOPED_TRACE(std::string(entry.key));
        auto found = built.find(std::string(entry.key));
        ASSERT_NE(found, built.end());
        const auto decoded = brotliDecode(entry.compressed);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), found->second);
        EXPECT_LT(entry.compressed.size(), found->second.size());

        const ServedResponse served = serveRequest(table, std::string(kPageOrigin) + std::string(entry.key));
        EXPECT_EQ(served.status, 200);
        if (entry.key.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(served.contentType, "text/javascript");
        } else if (entry.key.ends_with(".css")) {
            EXPECT_EQ(served.contentType, "text/css");
        } else if (entry.key.ends_with(".html")) {
            EXPECT_EQ(served.contentType, "text/html");
        }
    }
    EXPECT_EQ(table.scriptHashes.size(), scripts);
    for (std::string_view hash : table.scriptHashes) {
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
    }
}

// The five page files, each named by the entry document or by a module, and nothing else: the
// preferences module only through the modules, since it loads on first use.
TEST(EmbeddedPage, FiveFilesAllNamedFromTheEntryDocument) {
    const AssetTable& table = embeddedAssets();
    std::map<std::string, std::string> kinds;
    for (const AssetEntry& entry : table.entries) {
        EXPECT_TRUE(kinds.emplace(kindOf(entry.key), std::string(entry.key)).second) << entry.key;
    }
    EXPECT_EQ(table.entries.size(), 5u);
    EXPECT_EQ(kinds.count("unknown"), 0u);
    ASSERT_EQ(kinds.size(), 5u);

    const ServedResponse index = serveRequest(table, "app://localhost/");
    ASSERT_EQ(index.contentType, "text/html");
    const std::set<std::string> fromEntry = namedFiles(std::string(index.body.begin(), index.body.end()));
    EXPECT_EQ(fromEntry, (std::set<std::string>{kinds["start-up module"], kinds["framework"], kinds["stylesheet"]}));

    std::set<std::string> reached = {"/index.html"};
    std::vector<std::string> pending(fromEntry.begin(), fromEntry.end());
    while (!pending.empty()) {
        const std::string key = pending.back();
        pending.pop_back();
        if (!reached.insert(key).second) continue;
        const AssetEntry* entry = table.find(key);
        ASSERT_NE(entry, nullptr) << key << " is named but not in the table";
        for (const std::string& named : namedFiles(decodedText(*entry))) pending.push_back(named);
    }
    std::set<std::string> all;
    for (const AssetEntry& entry : table.entries) all.insert(std::string(entry.key));
    EXPECT_EQ(reached, all);
}

// Release and automation pages differ only in these; a swap would send one build's traffic to
// the other's servers.
TEST(EmbeddedPage, StartupModuleCarriesItsBuildsEndpoints) {
    const AssetTable& table = embeddedAssets();
    std::string module;
    for (const AssetEntry& entry : table.entries) {
        if (kindOf(entry.key) == "start-up module") module = decodedText(entry);
    }
    ASSERT_FALSE(module.empty());
    for (std::string_view endpoint : {LUMENO_ACCOUNT_SERVER_URL, LUMENO_WEB_CLIENT_URL, LUMENO_FETCH_PROXY_URL}) {
        bool quoted = false;
        for (char quote : {'"', '\'', '`'}) {
            quoted = quoted || module.find(quote + std::string(endpoint) + quote) != std::string::npos;
        }
        EXPECT_TRUE(quoted) << endpoint;
    }
}

// The decoder keeps its working memory from one decode to the next; decodes on several threads at
// once must each get the file they asked for.
TEST(EmbeddedPage, DecodesTheSameOnSeveralThreadsAtOnce) {
    const AssetTable& table = embeddedAssets();
    const std::size_t files = table.entries.size();
    ASSERT_GT(files, 1u);
    std::vector<std::vector<std::uint8_t>> alone;
    for (const AssetEntry& entry : table.entries) {
        alone.push_back(serveRequest(table, std::string(kPageOrigin) + std::string(entry.key)).body);
        ASSERT_FALSE(alone.back().empty()) << entry.key;
    }

    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kRounds = 12;
    // Per thread, the keys whose body came out different from the one-thread decode.
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread starts at another file, so that different files decode side by side.
            for (std::size_t i = 0; i < kRounds * files; ++i) {
                const std::size_t file = (t + i) % files;
                const AssetEntry& entry = table.entries[file];
                const ServedResponse served = serveRequest(table, std::string(kPageOrigin) + std::string(entry.key));
                if (served.body != alone[file]) wrong[t].push_back(std::string(entry.key));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(wrong[t].empty()) << "thread " << t << " got " << wrong[t].size() << " wrong bodies, first "
                                      << (wrong[t].empty() ? "" : wrong[t].front());
    }
}

}  // namespace
