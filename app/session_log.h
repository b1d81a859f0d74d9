// The session log (--log FILE): what the operator saw, appended to a file as tio and picocom
// users keep one. Each command line as typed, after its prompt and a time stamp
// ("[2027-01-04 06:00:00] -D 1000:0 10"), then what it printed on standard output and the
// console's messages on standard error. Lines redrawn in place (a transfer's progress line)
// are kept as they were last shown, and every line ends with a line end before the next
// command's. Standard output is not changed by it.
#pragma once

#include <string>

// Opens path for appending (a new file is made readable and writable by its owner only) and
// gives the log every text the console shows. True when it is open; false with a one-line
// message in error.
bool session_log_open(const std::string &path, std::string &error);

// Adds text shown on standard error outside the console (the simulated target's output, the
// program's reports); nothing when no log is open.
void session_log_message(const char *text, int length);

// Ends the last line, closes the file and gives the console's texts to nobody. True when no
// write to it failed (the first failure was named on standard error when it happened).
bool session_log_close();
