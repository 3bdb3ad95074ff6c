/*
 * Runs a program to completion for tests. runToCompletion starts it with posix_spawn, with
 * standard input from /dev/null and standard output and error redirected to files in a fresh
 * temporary folder. It waits for the program to end, then reads both files back before the folder
 * is removed. executableFolder finds the test binary's folder through /proc/self/exe.
 */
#include "support/ChildProcess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Output goes to files rather than pipes: nothing to drain while waiting.
class TemporaryFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // whose buffer it fills.
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "child-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        path_ = pattern;
    }
    // Errors are ignored so the destructor never throws; the captured output files are deleted
    // with the folder.
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

ProgramResult runToCompletion(const std::string& path, const std::vector<std::string>& arguments) {
    TemporaryFolder folder;
    const auto outPath = (folder.path() / "stdout").string();
    const auto errPath = (folder.path() / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(path);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into argvStrings, which must outlive the spawn call; both live until the
    // function ends.
    for (auto& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawnError));
    }

    int status = 0;
    // Retries waitpid when a signal interrupts it; any other error throws before the output is
    // read.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    ProgramResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read before returning, because the folder's destructor deletes these files at the end of
    // this scope.
    result.standardOutput = readFile(outPath);
    result.standardError = readFile(errPath);
    return result;
}

std::string executableFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

}  // namespace test_support
