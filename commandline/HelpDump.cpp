#include "commandline/HelpDump.hpp"

#include <nlohmann/json.hpp>

namespace commandline {

namespace {

using Json = nlohmann::ordered_json;

// "--socket" as {"kind":"long","name":"socket"}, "-h" as {"kind":"short","name":"h"}.
Json nameJson(const std::string& spelled) {
    const bool isLong = spelled.rfind("--", 0) == 0;
    return Json{{"kind", isLong ? "long" : "short"}, {"name", spelled.substr(isLong ? 2 : 1)}};
}

// The long name when there is one: that is the one the help shows first.
const std::string& preferredName(const OptionDescription& option) {
    for (const auto& name : option.names) {
        if (name.rfind("--", 0) == 0) {
            return name;
        }
    }
    return option.names.front();
}

// "<sample-rate>" names its value "sample-rate".
std::string valueName(const std::string& placeholder) {
    const bool bracketed = placeholder.size() >= 2 && placeholder.front() == '<' && placeholder.back() == '>';
    return bracketed ? placeholder.substr(1, placeholder.size() - 2) : placeholder;
}

// Members without a value, and empty lists, are left out.
Json argumentJson(const OptionDescription& option) {
    Json json{{"kind", option.takesValue ? "option" : "flag"},
              {"shouldDisplay", option.shown},
              {"isOptional", !option.required},
              {"isRepeating", option.repeating}};
    if (!option.names.empty()) {
        Json names = Json::array();
        for (const auto& name : option.names) {
            names.push_back(nameJson(name));
        }
        json["names"] = std::move(names);
        json["preferredName"] = nameJson(preferredName(option));
    }
    if (option.takesValue && !option.placeholder.empty()) {
        json["valueName"] = valueName(option.placeholder);
    }
    if (option.defaultValue) {
        json["defaultValue"] = *option.defaultValue;
    }
    if (!option.choices.empty()) {
        json["allValues"] = option.choices;
    }
    if (!option.help.empty()) {
        json["abstract"] = option.help;
    }
    return json;
}

}  // namespace

std::string helpDump(const CommandDescription& command) {
    Json arguments = Json::array();
    for (const auto& option : command.options) {
        arguments.push_back(argumentJson(option));
    }
    Json described{{"commandName", command.name}};
    if (!command.abstract.empty()) {
        described["abstract"] = command.abstract;
    }
    if (!arguments.empty()) {
        described["arguments"] = std::move(arguments);
    }
    const Json document{{"serializationVersion", kHelpDumpVersion}, {"command", std::move(described)}};
    // Help texts are our own and valid UTF-8; replace rather than throw all the same.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace commandline
