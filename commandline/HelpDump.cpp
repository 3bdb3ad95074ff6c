#include "commandline/HelpDump.hpp"

#include <nlohmann/json.hpp>

namespace commandline {

namespace {

nlohmann::ordered_json optionJson(const OptionDescription& option) {
    using Json = nlohmann::ordered_json;
    Json json{{"names", option.names}, {"kind", option.takesValue ? "option" : "switch"}};
    if (option.takesValue) {
        json["placeholder"] = option.placeholder;
        json["default"] = option.defaultValue ? Json(*option.defaultValue) : Json(nullptr);
    } else {
        json["placeholder"] = nullptr;
        // A switch is off unless given.
        json["default"] = false;
    }
    json["help"] = option.help;
    json["required"] = option.required;
    return json;
}

}  // namespace

std::string helpDump(const CommandDescription& command) {
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const auto& option : command.options) {
        options.push_back(optionJson(option));
    }
    const nlohmann::ordered_json document{
        {"command", command.name},
        {"abstract", command.abstract},
        {"version", command.version},
        {"options", std::move(options)},
    };
    // Help texts are our own and valid UTF-8; replace rather than throw all the same.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace commandline
