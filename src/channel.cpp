/*
 * Creates the per-run key that each call from the page must carry, and the start-up script that
 * hands that key to the page. refusalFor later checks each incoming call against the same key and
 * the access table.
 */
#include "channel.hpp"

#include "z85.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumeno {

std::variant<MessageChannel, std::string> createMessageChannel() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where the last
    // call stopped; an interrupted call (EINTR) is retried.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::string("the operating system's random source failed: ") + std::strerror(errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    MessageChannel channel;
    // Sixteen bytes are a multiple of four, as Z85 needs, and encode to the 20 characters the key
    // holds.
    channel.key = *z85Encode(bytes);
    channel.script = channelScript(channel.key);
    return channel;
}

std::string channelScript(std::string_view key) {
    // Z85 has no quote or backslash, so the key sits in a string literal as it is.
    std::string script;
    script += "(function () {\n";
    script += "  'use strict';\n";
    script += "  var key = \"";
    script += key;
    script += "\";\n";
    // Calls reach the native side through the handler named ipc. Both window properties are
    // non-enumerable, read-only and non-configurable, so page code cannot overwrite or redefine
    // them once the script has run.
    script += R"JS(  var handlers = window.webkit && window.webkit.messageHandlers;
  var invoke = function (command, args) {
    if (!handlers || !handlers.ipc) return Promise.reject(new Error('message channel unavailable'));
    return handlers.ipc.postMessage({ key: key, command: String(command), args: args === undefined ? null : args });
  };
  var hidden = function (name, value) {
    Object.defineProperty(window, name, { value: value, enumerable: false, writable: false, configurable: false });
  };
  hidden('__kestrovaLumenoChannel', Object.freeze({ invoke: invoke }));
  hidden('__kestrovaLumenoShell', true);
})();
)JS";
    return script;
}

std::string refusalFor(const AccessTable& access, std::string_view expectedKey, std::string_view key,
                       std::string_view command) {
    // The key is checked before the command, so a call with a wrong key is refused for that
    // reason, whatever command it names.
    if (key != expectedKey) return "message channel key mismatch";
    if (!access.permits(command)) return std::string("command ") + std::string(command) + " not allowed";
    return {};
}

}  // namespace lumeno
