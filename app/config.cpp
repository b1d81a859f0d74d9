// The configuration file: found by the XDG rule, checked like a file that can change what the
// program opens and writes (ssh refuses such a file that others can change), read whole, then
// applied line by line through the options' own table.
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// text without the blanks at its ends.
std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// True for a section name: letters, digits, '-', '_' and '.'.
bool good_section_name(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// The section a line opens ("[lab]" gives lab); true when the line is a section's header at
// all, with name empty when it is not a good one.
bool section_header(const std::string &line, std::string &name) {
    if (line[0] != '[') return false;
    name = line.size() >= 2 && line.back() == ']' ? line.substr(1, line.size() - 2) : "";
    if (!good_section_name(name)) name.clear();
    return true;
}

// One line that is neither blank nor a comment, in section (empty: before any section);
// applied to options when it belongs to the run, to a scratch copy otherwise, so that every
// line is checked. False with a message in error.
bool apply_line(const std::string &line, std::string &section, bool applies, Options &options,
                std::string &error) {
    std::string name;
    if (section_header(line, name)) {
        if (name.empty()) {
            error = "bad section header \"" + line + "\" (letters, digits, - _ . in [ ])";
            return false;
        }
        section = name;
        return true;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        error = "expected \"name = value\", not \"" + line + "\"";
        return false;
    }
    Options scratch = options;
    return apply_setting(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)),
                         applies ? options : scratch, error);
}

// False with a message in error when the open file fd at path is not one to take settings
// from: not a regular file, too large, writable by others, or another user's.
bool file_is_trusted(int fd, const std::string &path, std::string &error) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
        error = path + " is not a regular file; not read";
    else if (info.st_size > (off_t)CONFIG_MOST_BYTES)
        error = path + " is larger than " + std::to_string(CONFIG_MOST_BYTES) + " bytes; not read";
    else if (info.st_mode & (S_IWGRP | S_IWOTH))
        error = path + " is writable by others than its owner (chmod go-w); not read";
    else if (info.st_uid != getuid() && info.st_uid != 0)
        error = path + " belongs to another user; not read";
    return error.empty();
}

// The whole file at path into text; false with a message in error.
bool read_whole(int fd, const std::string &path, std::string &text, std::string &error) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + (size_t)n > CONFIG_MOST_BYTES) {
            error = n < 0 ? "cannot read " + path + ": " + strerror(errno)
                          : path + " is larger than " + std::to_string(CONFIG_MOST_BYTES) +
                                " bytes; not read";
            return false;
        }
        text.append(buf, (size_t)n);
    }
    return true;
}

}  // namespace

std::string config_file_path() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/rmon/config";
    const char *home = getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.config/rmon/config";
    return "";
}

bool apply_config_text(const std::string &text, const std::string &file, const std::string &target,
                       Options &options, std::string &error) {
    std::string section;
    bool target_seen = false;
    size_t start = 0;
    for (int number = 1; start < text.size(); number++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a DOS text file
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        bool applies = section.empty() || section == target;
        if (!apply_line(line, section, applies, options, error)) {
            error = file + ":" + std::to_string(number) + ": " + error;
            return false;
        }
        if (!target.empty() && section == target) target_seen = true;
    }
    if (!target.empty() && !target_seen) {
        error = "no target \"" + target + "\" in " + file;
        return false;
    }
    return true;
}

bool apply_config_file(const std::string &path, const std::string &target, Options &options,
                       std::string &error) {
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (path.empty() || errno == ENOENT || errno == ENOTDIR)) {
        if (target.empty()) return true;
        error =
            "no target \"" + target + "\": " +
            (path.empty() ? "no configuration file (HOME is not set)" : path + " does not exist");
        return false;
    }
    if (fd < 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    bool ok = file_is_trusted(fd, path, error) && read_whole(fd, path, text, error);
    close(fd);
    return ok && apply_config_text(text, path, target, options, error);
}

bool load_options(int argc, const char *const *argv, Options &out, std::string &error) {
    Options given;
    if (!parse_options(argc, argv, given, error)) return false;
    bool session = given.mode == Options::SERIAL || given.mode == Options::SIM;
    if (!session || given.no_config) {
        out = given;
        return true;
    }
    Options configured;
    if (!apply_config_file(config_file_path(), given.target, configured, error)) return false;
    return parse_options(argc, argv, out, error, configured);
}
