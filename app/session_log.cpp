// The session log: a line is built up as a terminal would show it (a carriage return goes back
// to its start, ESC [ K clears the rest, other escape sequences show nothing) and written to
// the file once it ends, so that a file read with any tool shows what the terminal showed.
#include "app/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/console.h"

namespace {

int log_fd = -1;
std::string log_path;
bool log_failed = false;
std::string line;   // the line being shown, not yet written
size_t column = 0;  // where the next character goes in it
enum { PLAIN, ESCAPE, SEQUENCE } state = PLAIN;
std::string parameters;  // of the escape sequence being read

// Writes text to the file; the first failure is named and ends the logging.
void put(const std::string &text) {
    size_t done = 0;
    while (!log_failed && done < text.size()) {
        ssize_t n = write(log_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "rmon: cannot write the log %s: %s\n", log_path.c_str(),
                    n < 0 ? strerror(errno) : "nothing written");
            log_failed = true;
        }
        done += n > 0 ? (size_t)n : 0;
    }
}

// The line being shown goes to the file with its line end, and a new one begins.
void end_line() {
    put(line + "\n");
    line.clear();
    column = 0;
}

// An escape sequence's last character: only "clear to the end of the line" changes the line.
void finish_sequence(char final) {
    if (final == 'K' && (parameters.empty() || parameters == "0")) line.resize(column);
    state = PLAIN;
}

// One character as the terminal takes it.
void show(char c) {
    if (state == ESCAPE) {
        state = c == '[' ? SEQUENCE : PLAIN;
        parameters.clear();
    } else if (state == SEQUENCE) {
        if (c >= 0x40 && c <= 0x7e)
            finish_sequence(c);
        else
            parameters += c;
    } else if (c == '\033') {
        state = ESCAPE;
    } else if (c == '\n') {
        end_line();
    } else if (c == '\r') {
        column = 0;
    } else if (c == '\b') {
        if (column) column--;
    } else {
        if (column < line.size())
            line[column] = c;
        else
            line += c;
        column++;
    }
}

// "[2027-01-04 06:00:00] ": the local time now.
std::string stamp() {
    time_t now = time(nullptr);
    tm local;
    char text[32] = "[?] ";
    if (localtime_r(&now, &local)) strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S] ", &local);
    return text;
}

void copy(CopyKind kind, const char *text, int length) {
    if (log_failed) return;
    if (kind == COPY_COMMAND) {
        if (!line.empty()) end_line();
        state = PLAIN;
        put(stamp() + std::string(text, (size_t)length) + "\n");
        return;
    }
    for (int i = 0; i < length; i++) show(text[i]);
}

}  // namespace

bool session_log_open(const std::string &path, std::string &error) {
    // Non-blocking only while opening: a FIFO without a reader fails instead of waiting.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
                  S_IRUSR | S_IWUSR);
    if (fd < 0) {
        error = "cannot open the log " + path + ": " + strerror(errno);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    log_fd = fd;
    log_path = path;
    log_failed = false;
    line.clear();
    column = 0;
    state = PLAIN;
    console_copy_hook = copy;
    return true;
}

void session_log_message(const char *text, int length) {
    if (log_fd >= 0) copy(COPY_MESSAGE, text, length);
}

bool session_log_close() {
    if (log_fd < 0) return true;
    if (!line.empty() && !log_failed) end_line();
    console_copy_hook = nullptr;
    bool ok = !log_failed;
    if (close(log_fd) != 0 && ok) {
        fprintf(stderr, "rmon: cannot write the log %s: %s\n", log_path.c_str(), strerror(errno));
        ok = false;
    }
    log_fd = -1;
    return ok;
}
