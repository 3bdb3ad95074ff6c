/*
 * Text helpers for command-line tests: splitting output into lines, and printing an argument list
 * in brackets.
 */
#include "support/CommandLineText.hpp"

#include <sstream>

namespace test_support {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n'; a final line without one is still kept, and a trailing newline adds
    // no empty line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string printable(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return "[" + text + "]";
}

}  // namespace test_support
