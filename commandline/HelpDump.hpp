#pragma once

#include "commandline/CommandDescription.hpp"

#include <string>

namespace commandline {

// The version of the document's layout, which tools check before reading it.
inline constexpr int kHelpDumpVersion = 0;

// The command line as the versioned JSON document that tools read:
// {"serializationVersion":0,"command":{"commandName":...,"abstract":...,
// "arguments":[...]}}, one argument per declared option with its kind
// ("option" or "flag"), whether help shows it, whether it may be left out or
// repeated, its names ({"kind":"long","name":"socket"}, short names
// {"kind":"short","name":"h"}), the preferred one, and its value name,
// default, values and help text. A member without a value, or an empty list,
// is left out.
std::string helpDump(const CommandDescription& command);

}  // namespace commandline
