#pragma once

#include "commandline/CommandDescription.hpp"

#include <string>

namespace commandline {

// The command line as one JSON document: the command's name, abstract and
// version, and each option's names, kind ("option" or "switch"), value
// placeholder, default, help text and whether it is required.
std::string helpDump(const CommandDescription& command);

}  // namespace commandline
