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
