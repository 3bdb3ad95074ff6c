/*
 * Creates a unique directory with mkdtemp on construction and removes it with all its contents on
 * destruction, ignoring removal errors.
 */
#include "support/TempDirectory.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace test_support {

TempDirectory::TempDirectory() {
    // Kept short: Unix socket paths inside it must stay under 104 bytes.
    std::string pattern = "/tmp/sgXXXXXX";
    // mkdtemp needs a writable, NUL-terminated buffer that it rewrites in place.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace test_support
