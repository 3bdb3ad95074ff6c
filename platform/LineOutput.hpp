#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every line either program writes to standard output goes through here: one
// whole line per call, so lines from different threads never interleave.
void printLine(std::string_view text);
// The same, then a flush of standard output.
void printLineAndFlush(std::string_view text);
// `text` (a name from outside: a process, an application, a device) with its
// control characters escaped, a newline as the two characters \n, so that it
// can neither end a line early nor pass for a line of its own. Everything
// else, UTF-8 included, is kept as it is.
std::string escapeControlCharacters(std::string_view text);
// Standard output unbuffered: each line reaches the reader when it is printed.
void makeStandardOutputUnbuffered();

// While one exists, printed lines are collected instead of written (tests).
class CapturedLines {
public:
    CapturedLines();
    ~CapturedLines();
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    std::vector<std::string> lines() const;
};

}  // namespace platform
