/*
 * Tests the line printing functions by sending file descriptor 1 to a temporary file and reading
 * back what lands there. Several threads print long lines that differ by thread, mixing printLine
 * and printLineAndFlush, and the checks require every line to arrive whole and each thread's lines
 * to keep their order. Other tests require that after makeStandardOutputUnbuffered a line is in
 * the file as soon as printLine returns. They also require that a live CapturedLines collects
 * printed lines from any thread instead of writing them, and that escapeControlCharacters escapes
 * control characters while leaving other text and broken byte sequences unchanged.
 */
#include "platform/LineOutput.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Sends file descriptor 1 to a file for the life of the object.
class StandardOutputToFile {
public:
    // The order matters. stdout is flushed before the swap so earlier buffered text reaches the
    // real output and not the file. dup keeps the original descriptor for restore(), and dup2
    // points descriptor 1 at the file. Closing fd afterwards is fine because descriptor 1 still
    // holds the file open.
    StandardOutputToFile() {
        char pattern[] = "/tmp/line-output-XXXXXX";
        const int fd = mkstemp(pattern);
        path_ = pattern;
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    // restore() runs before unlink so nothing is still writing to the file. It does nothing if
    // lines() already restored.
    ~StandardOutputToFile() {
        restore();
        unlink(path_.c_str());
    }
    // Restoring first flushes everything buffered into the file and ends the capture. Output after
    // this call goes to the real standard output, and a second call reads the same file again.
    std::vector<std::string> lines() {
        restore();
        std::ifstream file(path_);
        std::vector<std::string> result;
        for (std::string line; std::getline(file, line);) {
            result.push_back(line);
        }
        return result;
    }

private:
    // saved_ set to -1 marks the capture as already ended, so the destructor and lines() may both
    // call this without closing a descriptor twice.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

// Each thread gets its own pad letter and length, for example thread 2 gives 3074 'c' characters.
// A line that mixes text from two threads therefore cannot equal any rebuilt line.
std::string lineText(int thread, int index) {
    // Long lines, so that a write split into pieces would show.
    return R"({"event":"restarting","thread":)" + std::to_string(thread) + R"(,"index":)" + std::to_string(index) +
           R"(,"pad":")" + std::string(3000 + thread * 37, static_cast<char>('a' + thread)) + "\"}";
}

// Each thread checks that its own lines arrived whole and in order.
void expectWholeLinesInOrder(const std::vector<std::string>& lines, int threads, int perThread) {
    // Checking the count first catches lines that were lost, or split into extra lines by a stray
    // newline.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    std::map<int, int> next;
    for (const auto& line : lines) {
        int thread = -1;
        int index = -1;
        // Both numbers must parse. A line that starts with the middle of another line fails here
        // before the full comparison.
        ASSERT_EQ(std::sscanf(line.c_str(), "{\"event\":\"restarting\",\"thread\":%d,\"index\":%d", &thread, &index), 2)
            << line.substr(0, 80);
        // Rebuilding the expected text from the parsed numbers catches truncation or interleaving
        // anywhere in the 3000-plus characters.
        ASSERT_EQ(line, lineText(thread, index)) << "a line was cut or mixed with another";
        // next[thread] starts at 0 in the map, and the post-increment makes the expected indexes
        // 0, 1, 2 and so on for each thread.
        EXPECT_EQ(index, next[thread]++);
    }
}

void printFromThreads(int threads, int perThread) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, perThread] {
            for (int i = 0; i < perThread; ++i) {
                // Even indexes use printLine and odd ones printLineAndFlush, so both calls
                // interleave on every thread.
                if (i % 2 == 0) {
                    printLine(lineText(t, i));
                } else {
                    printLineAndFlush(lineText(t, i));
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
}

TEST(LineOutput, LinesFromManyThreadsArriveWhole) {
    StandardOutputToFile output;
    printFromThreads(8, 200);
    // lines() ends the capture, so the 8 × 200 = 1600 lines are read only after every writer has
    // joined.
    expectWholeLinesInOrder(output.lines(), 8, 200);
}

TEST(LineOutput, UnbufferedLinesFromManyThreadsArriveWhole) {
    StandardOutputToFile output;
    // "before" is printed while output is still buffered. The expected "before\nat once\n" below
    // therefore also requires that switching to unbuffered pushes out what was buffered.
    printLine("before");
    makeStandardOutputUnbuffered();
    // Unbuffered: the line is in the file as soon as the call returns.
    printLine("at once");
    // Opening the descriptor's link reads the redirected file without going through restore(), so
    // only text already written is seen.
    std::ifstream early("/proc/self/fd/1");
    std::stringstream soFar;
    soFar << early.rdbuf();
    EXPECT_EQ(soFar.str(), "before\nat once\n");

    printFromThreads(8, 100);
    auto lines = output.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "before");
    EXPECT_EQ(lines[1], "at once");
    // The first two lines are checked by hand. The remaining 8 × 100 go through the usual
    // whole-and-ordered check.
    expectWholeLinesInOrder({lines.begin() + 2, lines.end()}, 8, 100);
}

TEST(LineOutput, CapturedLinesAreCollectedInsteadOfWritten) {
    StandardOutputToFile output;
    {
        // While this object lives, printed lines go to it, including the line from the second
        // thread. Once the block ends, printLine writes to descriptor 1 again, so the file holds
        // only "written".
        CapturedLines captured;
        printLine("[MicrophoneCapture] Starting capture");
        printLineAndFlush(R"({"event":"mic_started"})");
        std::thread([] { printLine("from another thread"); }).join();
        EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[MicrophoneCapture] Starting capture",
                                                              "{\"event\":\"mic_started\"}", "from another thread"}));
    }
    printLine("written");
    EXPECT_EQ(output.lines(), std::vector<std::string>{"written"});
}

TEST(LineOutput, ControlCharactersInNamesAreEscapedAndTheRestKept) {
    struct Case {
        std::string name;
        std::string printed;
    };
    const std::vector<Case> cases{
        {"Built-in Microphone (analog) [1]", "Built-in Microphone (analog) [1]"},
        {"Micro – Façade 麦克风 🎤", "Micro – Façade 麦克风 🎤"},
        {R"(a\nb "quoted")", R"(a\nb "quoted")"},  // already text: left alone
        {"rec\nAUDIO_EVENT: {}", R"(rec\nAUDIO_EVENT: {})"},
        {"a\r\tb", R"(a\r\tb)"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x1b[2J\x07\x7f", R"(\u001b[2J\u0007\u007f)"},
        {"next\xc2\x85line\xc2\x9f", "next\\u0085line\\u009f"},  // C1 controls
        {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},                // the characters after them
        {"cut\xc2", "cut\xc2"},                                  // a broken sequence stays as it is
        {"bad\xc2"
         "A\xff",
         "bad\xc2"
         "A\xff"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The expected text is streamed on failure so the failing case can be identified.
        EXPECT_EQ(escapeControlCharacters(c.name), c.printed) << c.printed;
    }
}

}  // namespace
