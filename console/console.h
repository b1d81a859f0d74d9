// The program's console: the command loop, the line buffer and the command cursor, and the
// output that every message of the system goes through.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int LINE_BUF_SIZE = 768;  // one line of up to 767 characters and its zero byte

extern char line_buf[LINE_BUF_SIZE];

// Where the console reads its lines and writes its messages (stdin and stdout by default).
extern FILE *console_in;
extern FILE *console_out;

// The exit status of a run that the operator interrupted: 128 + SIGINT, as shells report it.
constexpr int EXIT_INTERRUPTED = 130;

// Reads command lines and runs them until Q or the end of input. The result is the exit
// status: 0 when every command succeeded and all console output was written, 1 when a command
// failed, was given up or was refused (an unknown letter, a line too long), or when writing
// the output failed; EXIT_INTERRUPTED when the operator asked to stop during a command.
int console_loop();

// The line on standard error that greets an operator at a terminal: what the line leads to
// (a device, or the simulated target), its rate, and how to list the commands.
void print_start_line(const char *line_name, unsigned long baud);

// Where the hints for an operator at a terminal go (standard error, set by app/main.cpp where
// standard input and error are terminals); null, no hints, by default. Nothing else the
// console prints depends on it.
extern FILE *console_hints;

// Prints a hint where console_hints leads, when it is set.
void console_hint(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Set at a terminal as the link's silence hook: names, once a command, the likely causes of a
// wait with nothing at all from the target.
void note_silent_line();

// Set at a terminal as the link's refusal hook: names, on standard error, a card memory
// request that the monitor refuses again and again on a clean line.
void note_refused_request(const uint8_t *payload, int length);

// Runs one command line as the loop does, without a prompt and without reading; 1 when it
// succeeded (a blank line and Q run nothing and succeed). The line may be changed.
int console_run_line(char *line);

// Prints a message and shows it at once; a failed write is remembered for the exit status.
void con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What console_copy_hook is given: a command line as read, after its prompt; the console's
// output; one of its messages on standard error.
enum CopyKind { COPY_COMMAND, COPY_OUTPUT, COPY_MESSAGE };

// Set by the program for a session log (null: none): called with each text the console shows
// the operator, once it has been written.
extern void (*console_copy_hook)(CopyKind kind, const char *text, int length);

// Writes text on standard error; nothing to remember when that fails.
void con_message(const char *text);

// Writes the prompt to the console's output and shows it at once; no copy of it is made (the
// command's copy begins with it).
void con_prompt(const char *prompt);

// 1 when nothing has been written to the console's output yet or what was ends a line.
int con_line_ended();

// Puts text in the console's buffer without writing it out: the next con_printf, or
// con_flush, writes it.
void con_buffer(const char *text);

// Writes out what the console's buffer holds.
void con_flush();

// 1 for a blank (space or tab).
inline int is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Moves the cursor past blanks.
inline char *skip_blanks(char *cursor) {
    while (is_blank(*cursor)) cursor++;
    return cursor;
}
