/*
 * Exercises three small codecs with table-driven GoogleTest cases: Z85 encoding of byte arrays,
 * the message channel with its injected script and the access check that refuses calls, and
 * parsing of semantic version text. Each test feeds fixed inputs to a free function and compares
 * the result with a literal expectation. SCOPED_TRACE names the input whenever a case fails. No
 * state is shared between tests.
 */
#include "channel.hpp"
#include "semver.hpp"
#include "z85.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

using namespace lumeno;

namespace {

TEST(Z85, ReferenceVectorAndLengthRule) {
    const std::array<std::uint8_t, 8> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // The eight bytes and their ten-character text serve as a known reference pair: each four
    // input bytes become five output characters.
    EXPECT_EQ(z85Encode(hello), "HelloWorld");
    const std::array<std::uint8_t, 4> zeros{};
    EXPECT_EQ(z85Encode(zeros), "00000");
    const std::array<std::uint8_t, 4> ones = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(z85Encode(ones), "%nSc0");
    const std::array<std::uint8_t, 3> odd{};
    // Three bytes is not a multiple of four, so the encoder gives no text at all rather than
    // padding the input.
    EXPECT_EQ(z85Encode(odd), std::nullopt);
}

TEST(MessageChannel, FreshKeyEachStartAndOwnNames) {
    std::set<std::string> keys;
    for (int i = 0; i < 4; ++i) {
        auto made = createMessageChannel();
        ASSERT_TRUE(std::holds_alternative<MessageChannel>(made));
        const MessageChannel& channel = std::get<MessageChannel>(made);
        // Every key has twenty characters, and the set checked after the loop must end up holding
        // four distinct keys from the four starts.
        EXPECT_EQ(channel.key.size(), 20u);
        // The key must appear in the generated script between double quotes, so the script carries
        // it as a string literal.
        EXPECT_NE(channel.script.find('"' + channel.key + '"'), std::string::npos);
        keys.insert(channel.key);
    }
    EXPECT_EQ(keys.size(), 4u);

    // Only the shell's two internal objects and its one handler: any other global or handler could
    // make the page's runtime library take the window for a mobile host, and the public scripting
    // object the page's decline step tries stays unpublished.
    const std::string script = channelScript("0123456789abcdefghij");
    // Collects the identifier after each occurrence of opening. For hidden('X' the name starts
    // right after the opening and ends at the first character outside the identifier set, here the
    // closing quote, which gives X.
    const auto namesAfter = [&script](std::string_view opening) {
        std::set<std::string> names;
        for (std::size_t at = script.find(opening); at != std::string::npos; at = script.find(opening, at + 1)) {
            const std::size_t start = at + opening.size();
            const std::size_t end =
                script.find_first_not_of("_$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", start);
            names.insert(script.substr(start, end - start));
        }
        return names;
    };
    EXPECT_EQ(namesAfter("hidden('"), (std::set<std::string>{"__kestrovaLumenoChannel", "__kestrovaLumenoShell"}));
    EXPECT_EQ(namesAfter("handlers."), (std::set<std::string>{"ipc"}));
    // Globals come only through that one helper.
    EXPECT_EQ(script.find("defineProperty"), script.rfind("defineProperty"));
}

TEST(MessageChannel, EveryCallRefusedUnderEmptyGrants) {
    // A default AccessTable grants nothing, so even a known command is refused.
    const AccessTable empty;
    AccessTable granted;
    granted.allowedCommands = {"core:app|version", "core:window|close"};
    granted.deniedCommands = {"core:window|close"};
    struct Case {
        const AccessTable* access;
        std::string_view key;
        std::string_view command;
        bool refused;
    };
    const Case cases[] = {
        {&empty, "k", "core:app|version", true},
        {&empty, "k", "", true},
        {&granted, "k", "core:app|version", false},
        {&granted, "k", "core:window|close", true},  // a deny wins over an allow
        {&granted, "wrong", "core:app|version", true},
        {&granted, "", "core:app|version", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " with key " + std::string(c.key));
        // refusalFor gets the expected key "k" and the caller's key. An empty result means the
        // call is allowed and any text is the refusal, so a wrong or empty key is refused even for
        // a granted command.
        EXPECT_EQ(!refusalFor(*c.access, "k", c.key, c.command).empty(), c.refused);
    }
}

TEST(SemanticVersion, ParsesTheGrammar) {
    struct Case {
        std::string_view text;
        std::optional<SemanticVersion> expected;
    };
    // Expected values list major, minor and patch, then the prerelease and build identifiers. The
    // first + ends the prerelease, so in 1.2.3-a+b-c the hyphenated b-c is a build identifier.
    // Leading zeros are rejected in numeric parts and numeric prerelease identifiers but kept in
    // build identifiers, as 007 shows. A major too large to hold is rejected.
    const Case cases[] = {
        {"1.0.0", SemanticVersion{1, 0, 0, {}, {}}},
        {"0.0.0", SemanticVersion{0, 0, 0, {}, {}}},
        {"10.20.30", SemanticVersion{10, 20, 30, {}, {}}},
        {"1.2.3-alpha.1", SemanticVersion{1, 2, 3, {"alpha", "1"}, {}}},
        {"1.2.3-0.x-y", SemanticVersion{1, 2, 3, {"0", "x-y"}, {}}},
        {"1.2.3+build.007", SemanticVersion{1, 2, 3, {}, {"build", "007"}}},
        {"1.2.3-rc.1+exp.sha.5114f85", SemanticVersion{1, 2, 3, {"rc", "1"}, {"exp", "sha", "5114f85"}}},
        {"1.2.3-a+b-c", SemanticVersion{1, 2, 3, {"a"}, {"b-c"}}},
        {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"01.0.0", std::nullopt},
        {"1.00.0", std::nullopt},
        {"v1.0.0", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0-01", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-a_b", std::nullopt},
        {"1.0.-1", std::nullopt},
        {" 1.0.0", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // Comparing the optionals checks presence first, then the whole version, identifier lists
        // included.
        EXPECT_EQ(parseSemanticVersion(c.text), c.expected);
    }
}

}  // namespace
