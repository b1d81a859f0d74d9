// A file replaced only by a complete new one. The new bytes go into a temporary file beside
// the target (NAME.partial, or where that name is too long for the folder NAME cut short with a
// tag of the whole name, "~1a2b3c4d.partial"), created as private as the target (0600 for a new
// name), and are renamed onto the target once the file is whole and on the disk; the folder is
// then flushed too, so that the rename lasts. A symbolic link stays a link and the file it
// leads to gets the new bytes, created if need be; someone else's link in a sticky folder that
// anyone may write is not followed. A target that exists but does not open for writing (no
// write permission, a running program, a read-only mount) is not replaced. The complete file
// gets the target's permission bits, or for a new name those of a plain create.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

// A write under way: the temporary file and what its completion replaces. Plain data, so that
// a caller may keep one in static storage.
struct DurableFile {
    int fd;                       // the temporary file, open for writing; -1 while none is open
    int replaces;                 // 1 when the target existed when the write began
    mode_t mode;                  // the complete file's bits: the target's, or a plain create's
    char target[PATH_MAX];        // the file that the complete one replaces, links followed
    char partial[PATH_MAX + 16];  // the temporary file's name; empty while there is none
};

// 1 when a fresh temporary file for name is open in file.fd; 0 (nothing created, file.partial
// empty) when name is empty or exists as other than a regular file, a link cannot be followed,
// the target does not open for writing, or no temporary file can be made.
int durable_open(DurableFile &file, const char *name);

// 1 when the complete temporary file got its bits, reached the disk, was closed and renamed
// onto the target; 0 when one of them failed, the temporary file then left in place, closed.
int durable_finish(DurableFile &file);

// 1 when the temporary file closed; it stays in place, as an incomplete write leaves it.
int durable_close(DurableFile &file);

// Closes and removes the temporary file, keeping errno: nothing of the write is left.
void durable_discard(DurableFile &file);

// 1 when name holds the size bytes of data, written through a temporary file (an existing
// device or other special file is written directly); on 0 a regular file is as it was and no
// temporary file is left, errno telling why.
int durable_save(const char *name, const void *data, size_t size);
