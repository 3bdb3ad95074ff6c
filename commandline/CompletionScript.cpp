/*
 * Generates a bash, zsh or fish completion script from a CommandDescription. Each shell's builder
 * walks the options in declaration order. Option names complete everywhere; after an option that
 * names its values, those values complete, and after any other value-taking option, file names
 * complete. Helpers quote words to each shell's rules and derive a shell function name from the
 * command name.
 */
#include "commandline/CompletionScript.hpp"

#include <cctype>
#include <map>
#include <stdexcept>

namespace commandline {

namespace {

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const auto& word : words) {
        // The separator goes only between words, never before the first.
        text += (text.empty() ? "" : separator) + word;
    }
    return text;
}

std::string replaced(const std::string& text, const std::map<char, std::string>& replacements) {
    std::string result;
    for (char c : text) {
        auto found = replacements.find(c);
        // Characters with no entry in the map are copied unchanged.
        result += found != replacements.end() ? found->second : std::string(1, c);
    }
    return result;
}

// A single-quoted word for bash and zsh.
std::string shellQuoted(const std::string& text) { return "'" + replaced(text, {{'\'', "'\\''"}}) + "'"; }

// A single-quoted word for fish, which knows backslash escapes inside quotes.
std::string fishQuoted(const std::string& text) { return "'" + replaced(text, {{'\\', "\\\\"}, {'\'', "\\'"}}) + "'"; }

// A shell function name made from the command name.
std::string functionName(const std::string& command) {
    std::string name = "_";
    for (unsigned char c : command) {
        // Every character that is not alphanumeric becomes '_', so "my-tool" gives "_my_tool".
        name += std::isalnum(c) ? static_cast<char>(c) : '_';
    }
    return name;
}

std::vector<std::string> allNames(const CommandDescription& command) {
    std::vector<std::string> names;
    for (const auto& option : command.options) {
        names.insert(names.end(), option.names.begin(), option.names.end());
    }
    return names;
}

std::string bashScript(const CommandDescription& command) {
    const std::string function = functionName(command.name);
    // The word before the cursor decides whether a value or an option name is being completed.
    std::string script = "# bash completion for " + command.name + "\n" + function + "() {\n" +
                         "    local current=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                         "    local previous=\"\"\n"
                         "    if ((COMP_CWORD > 0)); then previous=\"${COMP_WORDS[COMP_CWORD - 1]}\"; fi\n"
                         "    case \"$previous\" in\n";
    // Switches get no case arm; after one of them, option names complete as usual.
    for (const auto& option : command.options) {
        if (!option.takesValue) {
            continue;
        }
        // File names are read one per line, neither split at blanks nor
        // expanded as patterns, and bash quotes the one it puts on the line.
        const std::string reply =
            option.choices.empty()
                ? "compopt -o filenames\n            mapfile -t COMPREPLY < <(compgen -f -- \"$current\")"
                : "COMPREPLY=($(compgen -W " + shellQuoted(joined(option.choices, " ")) + " -- \"$current\"))";
        // Each arm matches every spelling of the option, for example "-s|--socket)".
        script += "        " + joined(option.names, "|") + ")\n            " + reply +
                  "\n            return 0\n            ;;\n";
    }
    // When the previous word is not a value-taking option, every option name is offered.
    script += "    esac\n    COMPREPLY=($(compgen -W " + shellQuoted(joined(allNames(command), " ")) +
              " -- \"$current\"))\n}\ncomplete -F " + function + " " + command.name + "\n";
    return script;
}

// Inside an _arguments description: brackets and backslashes are special.
std::string zshDescription(const std::string& text) {
    // Only the description's own characters are escaped here; the spec as a whole is quoted later
    // by shellQuoted.
    return replaced(text, {{'\\', "\\\\"}, {'[', "\\["}, {']', "\\]"}});
}

// The message before a value: the placeholder without its angle brackets.
std::string zshMessage(const std::string& placeholder) {
    std::string message;
    for (char c : placeholder) {
        if (c != '<' && c != '>') {
            // A colon separates the fields of a spec, so "<a:b>" becomes "a\:b".
            message += c == ':' ? std::string("\\:") : std::string(1, c);
        }
    }
    // A placeholder with nothing left, such as "<>" or "", gives "value".
    return message.empty() ? "value" : message;
}

std::string zshScript(const CommandDescription& command) {
    const std::string function = functionName(command.name);
    std::string script = "#compdef " + command.name + "\n\n" + function + "() {\n    _arguments";
    for (const auto& option : command.options) {
        for (const auto& name : option.names) {
            // There is one spec per spelling, for example "--socket[help]:socket:_files".
            std::string spec = name + "[" + zshDescription(option.help) + "]";
            if (option.takesValue) {
                // Named values appear as a list such as "(bash zsh fish)"; otherwise file names
                // complete.
                const std::string action = option.choices.empty() ? "_files" : "(" + joined(option.choices, " ") + ")";
                spec += ":" + zshMessage(option.placeholder) + ":" + action;
            }
            script += " \\\n        " + shellQuoted(spec);
        }
    }
    // Autoloaded from fpath the file is the completion function's body; sourced, it registers the function.
    return script + "\n}\n\nif [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n    " + function +
           " \"$@\"\nelse\n    compdef " + function + " " + command.name + "\nfi\n";
}

std::string fishScript(const CommandDescription& command) {
    // No positional arguments: files only where an option takes one.
    std::string script = "complete -c " + command.name + " -f\n";
    for (const auto& option : command.options) {
        std::string line = "complete -c " + command.name;
        for (const auto& name : option.names) {
            // "--socket" becomes "-l socket" and "-h" becomes "-s h".
            line += name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1);
        }
        if (option.takesValue) {
            // "-r -F" requires a value and completes file names. "-x" requires a value, offers
            // only the listed ones and no files.
            line += option.choices.empty() ? " -r -F" : " -x -a " + fishQuoted(joined(option.choices, " "));
        }
        script += line + " -d " + fishQuoted(option.help) + "\n";
    }
    return script;
}

}  // namespace

std::string completionScript(const CommandDescription& command, const std::string& shell) {
    if (shell == "bash") {
        return bashScript(command);
    }
    if (shell == "zsh") {
        return zshScript(command);
    }
    if (shell == "fish") {
        return fishScript(command);
    }
    // Any shell other than the three above is refused, with its name in the message.
    throw std::invalid_argument("No completion script for the shell '" + shell + "'");
}

}  // namespace commandline
