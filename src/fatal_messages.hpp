#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

// GLib ends the program by SIGTRAP once its handlers have seen a fatal message, which WebKit sends
// when, say, a process it launches dies before it has said hello. The run's failure for such a
// message; nullopt for one that leaves the run going. `domain` is empty without one.
std::optional<std::string> fatalMessageFailure(GLogLevelFlags level, std::string_view domain, std::string_view message);

// From here on a fatal message ends the program with the failure report and 101; every other
// message goes to GLib's own writer as before. Once, first thing in main.
void reportFatalMessages();

}  // namespace lumeno
