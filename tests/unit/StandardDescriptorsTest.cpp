#include "platform/StandardDescriptors.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

bool isDevNull(int descriptor) {
    struct stat opened {};
    struct stat devNull {};
    return fstat(descriptor, &opened) == 0 && stat("/dev/null", &devNull) == 0 && S_ISCHR(opened.st_mode) &&
           opened.st_rdev == devNull.st_rdev;
}

// In a child process, closes `closed`, fills, and reports through its exit
// status: 0 when every closed one is /dev/null (open for the right direction),
// every other one untouched and the next descriptor opened is above 2.
int fillInChild(const std::vector<int>& closed, int keptOpen) {
    const pid_t child = fork();
    if (child == 0) {
        for (const int descriptor : closed) {
            close(descriptor);
        }
        if (!fillClosedStandardDescriptors()) {
            _exit(10);
        }
        for (const int descriptor : closed) {
            const int mode = fcntl(descriptor, F_GETFL) & O_ACCMODE;
            if (!isDevNull(descriptor) || mode != (descriptor == 0 ? O_RDONLY : O_WRONLY)) {
                _exit(20 + descriptor);
            }
        }
        if (keptOpen >= 0 && isDevNull(keptOpen)) {
            _exit(30);
        }
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        _exit(next > 2 ? 0 : 40);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptorsTest, ClosedStandardDescriptorsBecomeDevNullAndOpenOnesStay) {
    // A pipe stands in for a descriptor the caller left open: it must stay what it was.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(dup2(pipeEnds[1], STDERR_FILENO), 0);

    const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
    std::vector<int> results;
    for (const auto& closed : cases) {
        const bool keepsStderr = std::find(closed.begin(), closed.end(), 2) == closed.end();
        results.push_back(fillInChild(closed, keepsStderr ? STDERR_FILENO : -1));
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(results, std::vector<int>(cases.size(), 0));
}

}  // namespace
}  // namespace platform
