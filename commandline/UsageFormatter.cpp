/*
 * Builds the usage line CLI11 prints: the program name, then each option the isCommon_ predicate
 * does not pick out, as its name plus type name, bracketed unless required.
 */
#include "commandline/UsageFormatter.hpp"

namespace commandline {

std::string UsageFormatter::make_usage(const CLI::App* app, std::string name) const {
    std::string usage = "Usage: " + name;
    for (const CLI::Option* option : app->get_options()) {
        if (isCommon_(option)) {
            continue;
        }
        std::string spelled = option->get_name();
        if (!option->get_type_name().empty()) {
            spelled += " " + option->get_type_name();
        }
        usage += option->get_required() ? " " + spelled : " [" + spelled + "]";
    }
    return usage + "\n";
}

}  // namespace commandline
