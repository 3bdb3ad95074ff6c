#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace commandline {

// The usage line names every option of the program, so a usage error shows
// what to give; the options every command line has are left to the help.
class UsageFormatter : public CLI::Formatter {
public:
    explicit UsageFormatter(std::function<bool(const CLI::Option*)> isCommon) : isCommon_(std::move(isCommon)) {}

    std::string make_usage(const CLI::App* app, std::string name) const override;

private:
    std::function<bool(const CLI::Option*)> isCommon_;
};

}  // namespace commandline
