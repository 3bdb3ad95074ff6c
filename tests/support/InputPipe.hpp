#pragma once

#include <string_view>

namespace test_support {

// A pipe that stands in for standard input: the code under test reads
// readEnd(), the test writes lines and closes the write end for the end of
// input.
class InputPipe {
public:
    InputPipe();
    ~InputPipe();
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    int readEnd() const { return readFd_; }
    // Writes all of `bytes`, blocking while the pipe is full.
    void write(std::string_view bytes);
    void closeWriteEnd();

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace test_support
