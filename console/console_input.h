// Reading one console line: line editing with history when the console's input is a
// terminal, plain reading otherwise. Also the hook through which the platform learns when
// the console waits for a line and when a command starts.
#pragma once

#include <cstdio>

enum ReadResult { READ_LINE, READ_TOO_LONG, READ_END };

// Set by the platform at start-up (null: nobody to tell). Called with 1 just before the
// prompt is shown, and with 0 once a line has been read and is about to run.
extern void (*console_reading_hook)(int reading);

// Set by the platform at start-up (null: never). 1 when the operator has asked the program to
// end (Ctrl-C while a script's command ran): the loop ends once that command has given up.
extern int (*console_stop_hook)();

// Shows the prompt, then reads one line from console_in without its line end into buf (size
// bytes with the zero byte). The prompt goes to console_out, or, when console_in is a terminal
// and console_out is not, to that terminal with the line being edited. At a terminal, a key
// queued since the last command begins the line, unless it is Ctrl-C, Ctrl-D or a lone Esc,
// which are dropped. READ_END when the input ended before any character; READ_TOO_LONG when
// the line did not fit (the whole line has then been consumed, buf holds nothing to run and
// the history does not keep it).
ReadResult read_console_line(const char *prompt, char *buf, int size);
