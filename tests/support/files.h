// Files for tests: a private temporary folder that goes away with everything in it, whole
// files read and written at once, and the count of the process's open descriptors. Header-only, so
// that the tests that run the executables (and link none of the support library) share it too.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A folder made with mkdtemp under the test's temporary directory (prefix names its test),
// removed with its contents when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "rmon") {
        std::string name = ::testing::TempDir() + prefix + "-XXXXXX";
        if (mkdtemp(name.data())) path_ = name;
    }
    ~TempDir() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The path of name inside the folder.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Empty when the folder could not be made.
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A whole file as bytes or text; empty when it cannot be read.
inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}
inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a whole file; false when it could not be written.
inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)data.data(), (std::streamsize)data.size());
    return (bool)out;
}

// n bytes that differ from block to block and from the simulated target's patterns.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        data[i] = (uint8_t)(seed >> 16);
    }
    return data;
}

// The descriptors this process has open now (the count of /proc/self/fd's entries).
inline size_t open_fds() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir)) count++;
    if (dir) closedir(dir);
    return count;
}
