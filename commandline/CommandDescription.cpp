/*
 * Reads a CLI11 app's declared options into plain OptionDescription records, which the help dump
 * and completion scripts use. For each option it takes the spelled names, how many values it
 * accepts, the placeholder, any default, the help text, whether it is required and whether it is
 * visible. The values an option accepts come from a caller map keyed by the option's address.
 * describe keeps the library's option order.
 */
#include "commandline/CommandDescription.hpp"

namespace commandline {

namespace {

OptionDescription describeOption(const CLI::Option& option,
                                 const std::map<const CLI::Option*, std::vector<std::string>>& choices) {
    OptionDescription description;
    for (const auto& name : option.get_snames()) {
        // Short names get one dash and long names two, and short names are listed first.
        description.names.push_back("-" + name);
    }
    for (const auto& name : option.get_lnames()) {
        description.names.push_back("--" + name);
    }
    // Counted by its most: a value may be optional.
    description.takesValue = option.get_expected_max() > 0;
    if (description.takesValue) {
        description.placeholder = option.get_type_name();
        if (!option.get_default_str().empty()) {
            description.defaultValue = option.get_default_str();
        }
    }
    description.help = option.get_description();
    description.required = option.get_required();
    // The library hides an option by leaving it out of every group.
    description.shown = !option.get_group().empty();
    // An option accepting at most one value, such as the completion option's (0, 1), is not
    // repeating.
    description.repeating = option.get_expected_max() > 1;
    // The lookup goes by address, so the map must hold the same Option pointers that the app owns.
    if (auto found = choices.find(&option); found != choices.end()) {
        description.choices = found->second;
    }
    return description;
}

}  // namespace

CommandDescription describe(const CLI::App& app,
                            const std::map<const CLI::Option*, std::vector<std::string>>& choices) {
    CommandDescription description{app.get_name(), app.get_description(), {}};
    for (const CLI::Option* option : app.get_options()) {
        description.options.push_back(describeOption(*option, choices));
    }
    return description;
}

}  // namespace commandline
