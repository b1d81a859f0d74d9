// Files replaced only by complete new ones: a temporary file beside the target, renamed onto
// it once whole and on the disk.
#include "files/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LINK_HOPS = 40;  // symbolic links a name may lead through, as the kernel allows
constexpr char PARTIAL[] = ".partial";  // what a temporary name ends in
constexpr size_t TAG_LENGTH = 9;        // "~" and 8 hex digits in a shortened temporary name

// 1 when a link may be followed as an open follows it: one in a sticky folder that anyone may
// write (/tmp) only when it is the user's or the folder owner's, so no one else's link there
// leads a save onto the user's files.
int may_follow(const char *path, const struct stat &link) {
    if (link.st_uid == geteuid()) return 1;
    char folder[PATH_MAX] = ".";
    const char *slash = strrchr(path, '/');
    // The link's folder; the root folder keeps its slash.
    if (slash) snprintf(folder, sizeof folder, "%.*s", (int)(slash - path + (slash == path)), path);
    struct stat info;
    if (stat(folder, &info) != 0) return 0;
    int shared = (info.st_mode & S_ISVTX) && (info.st_mode & S_IWOTH);
    return !shared || info.st_uid == link.st_uid;
}

// Follows name through symbolic links into resolved, the file that a save replaces or
// creates: a link that leads nowhere yet names the file to create. 0 when a link cannot be read
// or followed, or the chain is too long.
int resolve_links(const char *name, char (&resolved)[PATH_MAX]) {
    size_t length = strlen(name);
    errno = ENAMETOOLONG;
    if (length >= sizeof resolved) return 0;
    memcpy(resolved, name, length + 1);
    for (int hops = 0; hops <= LINK_HOPS; hops++) {
        struct stat link;
        if (lstat(resolved, &link) != 0 || !S_ISLNK(link.st_mode)) return 1;
        errno = EACCES;
        if (!may_follow(resolved, link)) return 0;
        char target[PATH_MAX];
        ssize_t n = readlink(resolved, target, sizeof target);
        if (n <= 0 || (size_t)n >= sizeof target) return 0;
        // A relative target starts from the link's folder.
        char *slash = strrchr(resolved, '/');
        size_t folder = target[0] == '/' || !slash ? 0 : (size_t)(slash + 1 - resolved);
        errno = ENAMETOOLONG;
        if (folder + (size_t)n >= sizeof resolved) return 0;
        memcpy(resolved + folder, target, (size_t)n);
        resolved[folder + (size_t)n] = 0;
    }
    errno = ELOOP;
    return 0;
}

// A short tag of a file name (FNV-1a), which tells apart names cut to the same beginning.
uint32_t name_tag(const char *name) {
    uint32_t tag = 2166136261u;
    for (; *name; name++) tag = (tag ^ (uint8_t)*name) * 16777619u;
    return tag;
}

// Names the temporary file of file.target in file.partial: NAME.partial beside it, or where
// that is longer than the folder allows, NAME cut short (at a character's start) with the tag
// of the whole name, "~1a2b3c4d.partial". 0 (file.partial empty) when no such name fits.
int name_partial(DurableFile &file) {
    const char *target = file.target;
    const char *slash = strrchr(target, '/');
    const char *base = slash ? slash + 1 : target;
    int folder = (int)(base - target);
    snprintf(file.partial, sizeof file.partial, "%.*s", folder, target);
    long name_max = pathconf(folder ? file.partial : ".", _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    long room = name_max - (long)strlen(PARTIAL);
    int length = -1;
    if ((long)strlen(base) <= room) {
        length = snprintf(file.partial, sizeof file.partial, "%s%s", target, PARTIAL);
    } else if (room > (long)TAG_LENGTH) {
        size_t keep = (size_t)(room - (long)TAG_LENGTH);
        while (keep > 1 && ((uint8_t)base[keep] & 0xC0) == 0x80) keep--;
        length = snprintf(file.partial, sizeof file.partial, "%.*s%.*s~%08x%s", folder, target,
                          (int)keep, base, (unsigned)name_tag(base), PARTIAL);
    }
    if (length < 0 || (size_t)length >= sizeof file.partial) {
        errno = ENAMETOOLONG;
        file.partial[0] = 0;
        return 0;
    }
    return 1;
}

// 1 when path opens for writing, as a write in place would open it: a file that the user may
// not write, a running program, a read-only mount refuse it. Nothing is written.
int can_write(const char *path) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// Flushes the folder that holds path to the disk, so that a rename in it lasts.
void sync_folder(const char *path) {
    char folder[PATH_MAX + 16];
    snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (slash) slash[1] = 0;
    int fd = open(slash ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// 1 when all size bytes of data went to fd (interrupted writes resumed).
int write_all(int fd, const void *data, size_t size) {
    const char *bytes = (const char *)data;
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        bytes += n;
        size -= (size_t)n;
    }
    return 1;
}

// An existing device or other special file, written in place; 1 when all of data went.
int save_directly(const char *name, const void *data, size_t size) {
    int fd = open(name, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    int written = write_all(fd, data, size);
    return close(fd) == 0 && written;
}

}  // namespace

int durable_open(DurableFile &file, const char *name) {
    file.fd = -1;
    file.partial[0] = 0;
    file.target[0] = 0;
    if (!*name) return 0;
    struct stat info {};
    file.replaces = stat(name, &info) == 0;
    if (file.replaces && !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return 0;
    }
    if (!resolve_links(name, file.target)) return 0;
    if (file.replaces && !can_write(file.target)) return 0;
    // The program runs no other thread that could create a file while the mask is narrowed.
    mode_t mask = umask(077);
    umask(mask);
    // Read, write and execute bits only: a write in place cleared set-user-ID and set-group-ID.
    file.mode = file.replaces ? info.st_mode & 0777 : 0666 & ~mask;
    mode_t private_mode = file.replaces ? file.mode : 0600;
    if (!name_partial(file)) return 0;
    // Created fresh: a stale file, or a link someone put there, is replaced, never followed.
    unlink(file.partial);
    file.fd =
        open(file.partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_mode);
    if (file.fd < 0) {
        file.partial[0] = 0;
        return 0;
    }
    // The umask may have narrowed the creation mode; fchmod sets the bits exactly.
    if (fchmod(file.fd, private_mode) != 0) {
        durable_discard(file);
        return 0;
    }
    return 1;
}

int durable_finish(DurableFile &file) {
    int done = fchmod(file.fd, file.mode) == 0 && fsync(file.fd) == 0;
    if (!durable_close(file)) done = 0;
    if (!done || rename(file.partial, file.target) != 0) return 0;
    sync_folder(file.target);
    return 1;
}

int durable_close(DurableFile &file) {
    int closed = close(file.fd) == 0;
    file.fd = -1;
    return closed;
}

void durable_discard(DurableFile &file) {
    int error = errno;
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    if (file.partial[0]) unlink(file.partial);
    file.partial[0] = 0;
    errno = error;
}

int durable_save(const char *name, const void *data, size_t size) {
    struct stat info;
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) return save_directly(name, data, size);
    DurableFile file;
    if (!durable_open(file, name)) return 0;
    if (write_all(file.fd, data, size) && durable_finish(file)) return 1;
    durable_discard(file);
    return 0;
}
