#include "assets.hpp"
#include "brotli_decode.hpp"
#include "serving.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

using namespace lumeno;
namespace fs = std::filesystem;

namespace {

// The executable must carry exactly what the page build wrote, byte for byte.
TEST(EmbeddedPage, HoldsExactlyThePageBuild) {
    std::map<std::string, std::string> built;
    for (const auto& item : fs::recursive_directory_iterator(LUMENO_PAGE_AUTOMATION_DIR)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string key = "/";
        key += fs::relative(item.path(), LUMENO_PAGE_AUTOMATION_DIR).generic_string();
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

// Every file the entry document names must be in the table.
TEST(EmbeddedPage, EntryDocumentReferencesResolve) {
    const ServedResponse index = serveRequest(embeddedAssets(), "app://localhost/");
    ASSERT_EQ(index.contentType, "text/html");
    const std::string html(index.body.begin(), index.body.end());
    int references = 0;
    for (const char* attribute : {"src=\"/", "href=\"/"}) {
        for (std::size_t at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
            const std::size_t start = at + std::string_view(attribute).size() - 1;
            const std::string key = html.substr(start, html.find('"', start) - start);
            EXPECT_NE(embeddedAssets().find(key), nullptr) << key;
            ++references;
        }
    }
    EXPECT_GE(references, 2);
}

}  // namespace
