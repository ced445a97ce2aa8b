#pragma once

#include "startup_context.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace lumeno {

inline constexpr std::string_view kChannelHandlerName = "ipc";

struct MessageChannel {
    std::string key;     // 20 characters of Z85
    std::string script;  // start-up script that defines the shell's own objects
};

// Draws 16 bytes from getrandom; an error text when the random source fails.
std::variant<MessageChannel, std::string> createMessageChannel();

std::string channelScript(std::string_view key);

// The answer to one call from the page: the reason it is refused, or empty when it may run.
std::string refusalFor(const AccessTable& access, std::string_view expectedKey, std::string_view key,
                       std::string_view command);

}  // namespace lumeno
