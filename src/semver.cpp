/*
 * Parses Semantic Versioning text. Build metadata is split off first, then the pre-release part,
 * and the rest must be three dot-separated numbers.
 */
#include "semver.hpp"

#include <charconv>
#include <limits>

namespace lumeno {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Digits only, and no leading zero except for "0" itself. from_chars fails on values beyond 64
// bits, so those give nullopt too.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
    }
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> parseIdentifiers(std::string_view text, bool numericRule) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty identifier makes the whole text invalid. This covers "a..b", a leading or
        // trailing dot, and an empty suffix after '-' or '+'.
        if (part.empty()) return std::nullopt;
        bool allDigits = true;
        for (char c : part) {
            if (!isIdentChar(c)) return std::nullopt;
            allDigits = allDigits && isDigit(c);
        }
        // Numeric pre-release identifiers must not carry leading zeros; build identifiers may.
        if (numericRule && allDigits && part.size() > 1 && part[0] == '0') return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

std::optional<SemanticVersion> parseSemanticVersion(std::string_view text) {
    SemanticVersion version;

    // '+' is split off before '-', because build identifiers may contain dashes.
    // "1.0.0-rc.1+exp-2" gives build ["exp-2"], then pre-release ["rc","1"]. "1.0.0-a-b" has the
    // single pre-release identifier "a-b".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parseIdentifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = parseIdentifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.preRelease = std::move(*pre);
        text = text.substr(0, dash);
    }

    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = parseNumber(text.substr(0, first));
    auto minor = parseNumber(text.substr(first + 1, second - first - 1));
    auto patch = parseNumber(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

}  // namespace lumeno
