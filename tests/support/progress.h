// The progress text of the file commands, as the console prints it: KM's segment per 4 KB
// block of main memory, KC's card address per block read, P's card address per block
// written. Header-only, so that the tests that run the executables share it too.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// One printf conversion of value into text.
inline std::string progress_printf(const char *format, unsigned long value) {
    char text[120];
    snprintf(text, sizeof text, format, value);
    return text;
}

// KM's text: "\rsegadr = 0x...." for each of the 128 blocks, with tail (a printf format given
// the block's segment) after each block from block number failed on.
inline std::string main_progress(size_t failed = 128, const char *tail = "") {
    std::string text;
    for (unsigned long block = 0; block < 128; block++) {
        text += progress_printf("\rsegadr = 0x%4.4lx", block * 0x100);
        if (block >= failed) text += progress_printf(tail, block * 0x100);
    }
    return text;
}

// KC's text the same way ("\rreading address N", tail as it is), with its closing line end.
inline std::string card_progress(size_t failed = 128, const char *tail = "") {
    std::string text;
    for (unsigned long block = 0; block < 128; block++) {
        text += progress_printf("\rreading address %lu", block * 0x1000);
        if (block >= failed) text += tail;
    }
    return text + "\n";
}

// P's text for a file of the given size: "\rwriting to address N" for each 4 KB block.
inline std::string put_progress(size_t bytes) {
    std::string text;
    for (unsigned long address = 0; address < bytes; address += 0x1000)
        text += progress_printf("\rwriting to address %lu", address);
    return text;
}
