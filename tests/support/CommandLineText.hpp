#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace test_support {

// `text` cut at its line ends, without them.
std::vector<std::string> linesOf(const std::string& text);

// The arguments of a command line as a test names them: "[--a b]".
std::string printable(const std::vector<std::string>& arguments);

// What a command-line parse gave, when it gave a `T`: the command, or the
// outcome (help, version, a usage error) that ends the program.
template <typename T, typename... Alternatives>
std::optional<T> alternativeOf(const std::variant<Alternatives...>& parsed) {
    if (const auto* held = std::get_if<T>(&parsed)) {
        return *held;
    }
    return std::nullopt;
}

}  // namespace test_support
