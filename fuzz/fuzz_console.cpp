// Console lines against the in-process simulated target with faults on. The first eight
// bytes of an input choose the faults and their seed; the rest is console input. File
// commands work in a private folder: a '/' in the input becomes '_', so no name can leave it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/file_commands.h"
#include "fuzz/fuzz_targets.h"
#include "tests/support/sim_host.h"

namespace {

constexpr size_t INPUT_LIMIT = 1 << 16;  // longer inputs are cut here
constexpr int LINE_LIMIT = 12;           // commands run per input
constexpr uint64_t BUDGET = 20'000;      // status reads before the unattended key
constexpr uint64_t CALL_LIMIT = 1'000;   // instructions one CALL may run

// A probability from one byte: none, or 1e-3 .. 1e-6.
double rate(uint8_t b) {
    static const double rates[] = {0, 1e-3, 1e-4, 1e-5, 1e-6};
    return rates[b % 5];
}

// Removes every file the commands left in the work folder.
void clean(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            std::string path = dir + "/" + e->d_name;
            if (unlink(path.c_str()) != 0) rmdir(path.c_str());
        }
    }
    closedir(d);
}

// The process's own work folder, removed when the process ends: on a memory file system
// where there is one, since every file command flushes what it wrote.
struct WorkDir {
    std::string path;
    WorkDir() {
        char shm[] = "/dev/shm/rmon-fuzz-XXXXXX", tmp[] = "/tmp/rmon-fuzz-XXXXXX";
        if (mkdtemp(shm)) {
            path = shm;
        } else if (mkdtemp(tmp)) {
            path = tmp;
        }
    }
    ~WorkDir() {
        if (path.empty()) return;
        clean(path);
        rmdir(path.c_str());
    }
};

const std::string &work_dir() {
    static WorkDir dir;
    if (dir.path.empty()) abort();  // no private folder: file commands would leave it
    return dir.path;
}

}  // namespace

int fuzz_console(const uint8_t *data, size_t size) {
    SimLineOptions options;
    if (size >= 8) {
        options.faults.drop = rate(data[0]);
        options.faults.flip = rate(data[1]);
        options.faults.insert = rate(data[2]);
        options.faults.stall = rate(data[3]);
        options.faults.stall_ms = data[4] % 8;
        options.faults.nak = rate(data[5]);
        options.faults.status = rate(data[6]);
        options.seed = data[7];
        data += 8;
        size -= 8;
    }
    std::string input((const char *)data, size < INPUT_LIMIT ? size : INPUT_LIMIT);
    int lines = 0;
    for (size_t i = 0; i < input.size(); i++) {
        if (input[i] == '/') input[i] = '_';
        if (input[i] == '\n' && ++lines == LINE_LIMIT) input.resize(i + 1);
    }

    const std::string &dir = work_dir();
    int back = open(".", O_RDONLY | O_DIRECTORY);
    if (chdir(dir.c_str()) != 0) abort();
    {
        // One target for the process, set back to its start for each input.
        static SimTarget target;
        SimHost host(options, &target);
        host.target.set_instruction_limit(CALL_LIMIT);
        host.give_up_after(BUDGET);
        host.run(input);
        FUZZ_CHECK(xfer_fd == -1);  // every command closed its file, whatever the line did
    }
    clean(dir);
    if (back >= 0) {
        if (fchdir(back) != 0) abort();
        close(back);
    }
    return 0;
}
