#include "fatal_messages.hpp"

#include "failure.hpp"

namespace lumeno {

namespace {

std::string_view fieldText(const GLogField& field) {
    const auto* text = static_cast<const char*>(field.value);
    if (text == nullptr) return {};
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput writeMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key(fields[i].key);
        if (key == "MESSAGE") message = fieldText(fields[i]);
        if (key == "GLIB_DOMAIN") domain = fieldText(fields[i]);
    }
    // Ended here, the engine's processes lose their connection to the program and end too, as at
    // a lost display.
    if (auto failure = fatalMessageFailure(level, domain, message)) {
        failAndExit(Failure{std::move(*failure), std::source_location::current()});
    }
    return g_log_writer_default(level, fields, count, data);
}

}  // namespace

std::optional<std::string> fatalMessageFailure(GLogLevelFlags level, std::string_view domain,
                                               std::string_view message) {
    // GLib's default handler passes an error on without its fatal flag: errors are always fatal.
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) == 0) return std::nullopt;
    std::string failure(kRunFailureText);
    failure += ": a fatal error in ";
    failure += domain.empty() ? std::string_view("a library") : domain;
    failure += ": ";
    failure += message;
    return failure;
}

void reportFatalMessages() { g_log_set_writer_func(writeMessage, nullptr, nullptr); }

}  // namespace lumeno
