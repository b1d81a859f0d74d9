// The calls that make a save last, in the order the console's test binary makes them: its link
// wraps fsync and rename (--wrap), and the wraps note each call here before making it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct FileCall {
    std::string name;  // "fsync" or "rename"
    dev_t device = 0;  // fsync: the descriptor's file system and file
    ino_t inode = 0;
    bool folder = false;   // fsync: the descriptor is a folder
    std::string from, to;  // rename
};

// Every call since the last clear().
extern std::vector<FileCall> file_calls;
