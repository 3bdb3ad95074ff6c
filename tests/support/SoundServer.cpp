/*
 * Runs the private sound server through one shell script. Every action spawns the script with a
 * subcommand and the server directory as its first two arguments, and appends the script's stdout
 * and stderr to commands.log in that directory. The single process-wide instance does one of two
 * things: it adopts the directory in SOUND_SERVER_DIR and leaves starting and stopping to whoever
 * made it, or it starts a server of its own in a new temporary directory and stops it when
 * destroyed. run waits for the script and reports whether it exited with status 0. playTone
 * returns a Player that owns the still-running script and ends its whole process group.
 */
#include "support/SoundServer.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

// Reaps `pid`, retrying when a signal interrupts the wait. The result is true only for a normal
// exit with status 0, so a script killed by a signal counts as a failure, as does any other
// waitpid error.
bool waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

SoundServer& SoundServer::instance() {
    // A function-local static is built on first use and destroyed at process exit, which is when a
    // self-started server gets stopped.
    static SoundServer server;
    return server;
}

// The script is located from this source file's path as fixed at compile time, so tests find it
// whatever their working directory.
SoundServer::SoundServer()
    : script_((std::filesystem::path(__FILE__).parent_path() / "../../scripts/sound-server.sh").lexically_normal()) {
    // A non-empty SOUND_SERVER_DIR means a server is already running there; ownsServer_ stays
    // false, so the destructor neither stops it nor deletes its directory.
    if (const char* dir = std::getenv("SOUND_SERVER_DIR"); dir != nullptr && *dir != '\0') {
        directory_ = dir;
        return;
    }
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/sound-server-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot make a directory for the sound server");
    }
    directory_ = pattern;
    ownsServer_ = true;
    if (!run("start")) {
        throw std::runtime_error("cannot start the sound server in " + directory_);
    }
}

SoundServer::~SoundServer() {
    if (ownsServer_) {
        run("stop");
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(directory_, ignored);
    }
}

// The native socket lies in the pulse subdirectory, e.g. directory /tmp/sound-server-ab12cd gives
// "unix:/tmp/sound-server-ab12cd/pulse/native".
std::string SoundServer::serverString() const { return "unix:" + directory_ + "/pulse/native"; }

// Clearing PULSE_COOKIE also undoes an earlier useWrongCookie, so each test starts with the
// server's own cookie.
void SoundServer::useInThisProcess() const {
    ::setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_COOKIE");
}

pid_t SoundServer::spawn(const std::string& command, const std::vector<std::string>& arguments) const {
    // argv is script, subcommand, directory, then the extra words; playTone, for instance, yields
    // script tone directory sink hz seconds gain.
    std::vector<std::string> words{script_, command, directory_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        // argv points into the strings held by `words`, so `words` must stay alive and unchanged
        // until posix_spawn has returned.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = directory_ + "/commands.log";
    // In the child, stdout is opened on the log in append mode and stderr is then made a copy of
    // it, so every command's output accumulates in one file in run order.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so stopping a player ends paplay too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child's group id equal its own pid, which is what Player::stop
    // relies on when it signals -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, script_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Callers treat anything but a positive pid as failure.
    return failed == 0 ? pid : -1;
}

bool SoundServer::run(const std::string& command, const std::vector<std::string>& arguments) const {
    const pid_t pid = spawn(command, arguments);
    return pid > 0 && waitFor(pid);
}

std::string SoundServer::refusingServer() const {
    // A port nobody uses now: bind to 0 and let the kernel choose.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // If the socket, the bind to an ephemeral loopback port or the query for that port fails, the
    // probe is closed when it was opened and the call throws.
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (probe >= 0) {
            ::close(probe);
        }
        throw std::runtime_error("cannot find a free port");
    }
    ::close(probe);
    // sin_port is in network byte order, hence ntohs before turning it into text.
    const std::string port = std::to_string(ntohs(address.sin_port));
    if (!run("strict", {port})) {
        throw std::runtime_error("cannot make the server listen on port " + port);
    }
    return "tcp:127.0.0.1:" + port;
}

void SoundServer::useWrongCookie() const {
    const std::string path = directory_ + "/wrong-cookie";
    std::ofstream cookie(path, std::ios::binary | std::ios::trunc);
    // Writes 256 bytes from a fixed formula, so every run offers the same wrong cookie; the file
    // lives in the server directory and goes with it.
    for (int i = 0; i < 256; ++i) {
        cookie.put(static_cast<char>(i * 7 + 3));
    }
    cookie.close();
    ::setenv("PULSE_COOKIE", path.c_str(), 1);
}

SoundServer::Player SoundServer::playTone(const std::string& sink, double hz, double seconds, double gainDb) const {
    // If the spawn fails, the Player holds -1, so wait() returns false and stop() does nothing.
    return Player(spawn("tone", {sink, std::to_string(hz), std::to_string(seconds), std::to_string(gainDb)}));
}

SoundServer::Player& SoundServer::Player::operator=(Player&& other) noexcept {
    if (this != &other) {
        // Ends any process this Player already owns before taking over the other's; the source is
        // left at -1 so its destructor does nothing.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

bool SoundServer::Player::wait() {
    if (pid_ <= 0) {
        return false;
    }
    const bool ok = waitFor(pid_);
    // Cleared after reaping so that a later stop() or the destructor does not signal a pid the
    // system may have reused.
    pid_ = -1;
    return ok;
}

void SoundServer::Player::stop() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        waitFor(pid_);
        pid_ = -1;
    }
}

}  // namespace test_support
