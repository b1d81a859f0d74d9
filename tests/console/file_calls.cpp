// The wraps of fsync and rename that note each call in file_calls.
#include "tests/console/file_calls.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Each wrap appends its record to this one shared list, then returns the real call's result
// unchanged.
std::vector<FileCall> file_calls;

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char *from, const char *to);

int __wrap_fsync(int fd) {
    FileCall call;
    call.name = "fsync";
    struct stat info {};
    // If fstat fails, as on a closed descriptor, the record keeps device and inode 0 and folder
    // false.
    if (fstat(fd, &info) == 0) {
        call.device = info.st_dev;
        call.inode = info.st_ino;
        call.folder = S_ISDIR(info.st_mode);
    }
    file_calls.push_back(call);
    return __real_fsync(fd);
}

int __wrap_rename(const char *from, const char *to) {
    FileCall call;
    call.name = "rename";
    call.from = from;
    call.to = to;
    // Noted before the outcome is known, so a rename that fails is listed too.
    file_calls.push_back(call);
    return __real_rename(from, to);
}
}
