// Console loop and command table.
#include "console/console.h"

#include <cstdarg>
#include <cstring>

#include "console/commands.h"
#include "console/console_input.h"
#include "console/messages.h"
#include "console/parse.h"
#include "console/verified.h"
#include "link/link.h"

// Commands get a cursor into this buffer and may change it in place, so a pointer to an argument
// is good only until the next line is read.
char line_buf[LINE_BUF_SIZE];
FILE *console_in = stdin;
FILE *console_out = stdout;

void (*console_copy_hook)(CopyKind kind, const char *text, int length) = nullptr;

// Sticky: console_loop clears it at its start and reads it at its end, so one failed write among
// many still makes the exit status 1.
static int output_failed = 0;
static char last_written = '\n';  // the last character written to console_out

// One message formatted: more than a command line and two file names from it need.
static char formatted[4 * LINE_BUF_SIZE];

// Writes length bytes of text to console_out and gives them to the copy hook.
static void con_write(const char *text, int length) {
    // Empty text must not reach the line that reads text[length - 1]; the early return also leaves
    // last_written as it was.
    if (length <= 0) return;
    if (fwrite(text, 1, (size_t)length, console_out) != (size_t)length) output_failed = 1;
    last_written = text[length - 1];
    if (console_copy_hook) console_copy_hook(COPY_OUTPUT, text, length);
}

FILE *console_hints = nullptr;

static const char *line_name = "the line";  // as the start line names it
static int silence_named = 0;               // 1 once the command's silence was named
static int no_sync_named = 0;               // 1 once its failed link check was

// Formats into the shared buffer formatted, which the next call overwrites, so no argument may
// point into it.
void con_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    if (length < 0) output_failed = 1;
    // vsnprintf returns the length the whole text would have had. The buffer holds 4 * 768 = 3072
    // bytes, so a result of 3072 or more is brought down to 3071, the characters really there.
    if (length >= (int)sizeof formatted) length = (int)sizeof formatted - 1;  // cut, never met
    con_write(formatted, length);
    if (fflush(console_out) != 0) output_failed = 1;
}

// The text is not a format, so a % in it prints as it stands. The copy hook gets it right away,
// even while the stream still holds it back.
void con_buffer(const char *text) {
    con_write(text, (int)strlen(text));
}

// Touches neither last_written nor output_failed: both follow console_out alone.
void con_message(const char *text) {
    fputs(text, stderr);
    if (console_copy_hook) console_copy_hook(COPY_MESSAGE, text, (int)strlen(text));
}

void con_prompt(const char *prompt) {
    if (fputs(prompt, console_out) < 0 || fflush(console_out) != 0) output_failed = 1;
    // The prompt counts as output for con_line_ended; an empty one has no last character to take.
    if (*prompt) last_written = prompt[strlen(prompt) - 1];
}

int con_line_ended() {
    return last_written == '\n';
}

void con_flush() {
    if (fflush(console_out) != 0) output_failed = 1;
}

// Only the pointer to name is kept, for cmd_help to print later, so the string must outlive the
// console's use.
void print_start_line(const char *name, unsigned long baud) {
    line_name = name;
    snprintf(formatted, sizeof formatted, "rmon: %s at %lu baud; ? lists the commands\n", name,
             baud);
    con_message(formatted);
}

void console_hint(const char *format, ...) {
    if (!console_hints) return;
    static char hint[2 * LINE_BUF_SIZE];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(hint, sizeof hint, format, args);
    va_end(args);
    if (length < 0) return;
    fputs(hint, console_hints);
    fflush(console_hints);
    // Measured again with strlen because length may be more than hint holds when the text was cut.
    if (console_copy_hook) console_copy_hook(COPY_MESSAGE, hint, (int)strlen(hint));
}

// A divisor of 0 counts as 65536, which also keeps the division from being by zero.
static unsigned long line_baud() {
    return UART_CLOCK / (divisor ? divisor : 65536);
}

// The flag is set whether or not hints are shown; run_line clears it, so the next command can name
// a silence again.
void note_silent_line() {
    if (silence_named) return;
    silence_named = 1;
    console_hint(MSG_HINT_SILENT, (int)(SILENCE_NAMED_NS / 1000000000), line_baud());
}

int refuse_arguments() {
    con_printf("%s", MSG_CMD_ERROR);
    static_assert(sizeof REFUSAL_TEXTS / sizeof *REFUSAL_TEXTS == REFUSAL_COUNT,
                  "a text for each refusal");
    // Without a recorded refusal there is no text to index and refused_at says nothing, so the
    // error line stands alone.
    if (refusal <= REFUSED_NONE || refusal >= REFUSAL_COUNT) return 0;
    const char *at = refused_at;
    int length = 0;
    while (at[length] && at[length] != '\n' && !is_blank(at[length])) length++;
    // The refused field runs to the next blank or line end: with refused_at on "12G4 10" length is
    // 4. A length of 0 means that nothing is left there to quote, as when an argument is missing.
    if (length == 0)
        console_hint(MSG_HINT_REFUSED_AT_END, REFUSAL_TEXTS[refusal]);
    else
        console_hint(MSG_HINT_REFUSED, length, at, REFUSAL_TEXTS[refusal]);
    refusal_clear();
    return 0;
}

// Once a command: P and L check the link before each block.
static void hint_no_sync(int new_line = 0) {
    if (no_sync_named) return;
    no_sync_named = 1;
    // Sent as a hint of its own, so that without console_hints no stray line end appears anywhere.
    if (new_line) console_hint("\n");
    console_hint(MSG_HINT_NO_SYNC, line_baud());
}

void note_refused_request(const uint8_t *payload, int length) {
    const Request *request = find_request(payload[0]);
    // The fields are looked at only when the payload has the length that its request type
    // prescribes. The caller must pass at least one byte, since payload[0] selects the type.
    if (!request || request->length != length) return;
    if (field_value(*request, payload, "space") == Card_memory && find_field(*request, "space"))
        con_message(MSG_CARD_REFUSED);
}

static int cmd_sync(char *) {
    int ok = mon_sync();
    con_printf("%s", ok ? MSG_OK : MSG_NO_SYNC);
    if (!ok) hint_no_sync();
    return ok;
}

int command_sync(const char *no_sync, const char *verdict) {
    if (mon_sync()) return 1;
    con_printf("%s%s", no_sync, verdict);
    // X's link check prints nothing, and gets no hint either; after a text that did not end its
    // line the hint starts its own.
    const char *last = *verdict ? verdict : no_sync;
    if (*last) hint_no_sync(last[strlen(last) - 1] != '\n');
    return 0;
}

// Declared ahead because the table names cmd_help and cmd_help walks the table.
static int cmd_help(char *);

// One row per command letter; help is its line in the list that ? and H print (empty: not
// listed on its own), and a row without run is Q.
struct Command {
    char letter;
    int (*run)(char *cursor);
    const char *help;
};

// The order of the rows is the order of the help list. Letters are upper case, as run_line folds
// the typed one before it compares.
static const Command command_table[] = {
    {'?', cmd_help,
     "? or H              lists the commands (hex numbers; addr: seg:off, off, "
     "space)addr)"},
    {'B', cmd_baud, "B rate              changes the link rate on both ends: 115200 ... 75"},
    {'C', cmd_load_call, "C file              loads a program (up to 32 KB) at DS+80:0, calls it"},
    {'D', cmd_dump, "D addr count        dumps memory as hex and characters"},
    {'E', cmd_enter, "E addr text         writes text ('quoted' for blanks) into memory"},
    {'F', cmd_fill, "F addr count list   fills count bytes with the list repeated"},
    {'G', cmd_go, "G addr              calls code at addr"},
    {'H', cmd_help, ""},
    {'I', cmd_in, "IB port, IW port    reads a port: byte, word"},
    {'K', cmd_save_memory, "KM file, KC file    saves 512 KB of main, card memory into a file"},
    {'L', cmd_load_file,
     "L addr file         loads a file into memory (4)00040000: card byte 10000)"},
    {'M', cmd_cmp_move,
     "MC addr count addr2 compares count bytes with those at addr2, a line per run that differs\n"
     "MC addr count file  compares them with the file's first count bytes\n"
     "MM addr count addr2 moves (copies) count bytes to addr2, overlapping or not"},
    {'N', cmd_save_range, "N addr count file   saves count bytes from addr into a file"},
    {'O', cmd_out, "OB port value       writes a port: OB byte, OW word"},
    {'P', cmd_put_card, "P file              writes a file into card memory from address 0"},
    {'Q', nullptr, "Q                   quits (so does the end of the input)"},
    {'R', cmd_regs, "R [name value]      shows the registers, after changing one"},
    {'S', cmd_sync, "S                   checks the link"},
    {'T', cmd_trace,
     "T [count]           steps the program at CS:IP, showing registers and next code"},
    {'U', cmd_unassemble, "U [addr [count]]    disassembles; U alone goes on after the last"},
    {'V', cmd_run_on,
     "V [addr ...]        runs the program at CS:IP until a breakpoint at addr, or a key"},
    {'W', cmd_write_list, "W addr list         writes a list of hex bytes and 'texts': 90 CC 'hi'"},
    {'X', cmd_x, "X                   sends request 0"},
};

static int cmd_help(char *) {
    console_hint(MSG_HINT_LINE, line_name, line_baud(),
                 use_extensions ? "on" : "off (rmon --extensions)");
    for (const Command &command : command_table)
        if (*command.help) con_printf("%s\n", command.help);
    return 1;
}

enum LineOutcome { LINE_DONE, LINE_FAILED, LINE_QUIT };

// Runs one line.
static LineOutcome run_line(char *line) {
    // A blank line returns before the resets below, which give each command its own refusal, hints
    // and count of silent reads.
    char *cursor = skip_blanks(line);
    if (*cursor == 0) return LINE_DONE;
    char letter = *cursor++;
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    refusal_clear();
    silence_named = 0;
    no_sync_named = 0;
    silent_reads = 0;
    for (const Command &command : command_table) {
        if (command.letter != letter) continue;
        // Must come before the call: Q's row has a null run.
        if (!command.run) return LINE_QUIT;
        return command.run(cursor) ? LINE_DONE : LINE_FAILED;
    }
    con_printf("%s", MSG_UNKNOWN_COMMAND);
    return LINE_FAILED;
}

int console_run_line(char *line) {
    return run_line(line) != LINE_FAILED;
}

static const char PROMPT[] = "-";

// The command line as the operator saw it, after the prompt, for the copy hook.
static void copy_command(const char *line) {
    // sizeof PROMPT is 2 with its zero byte, so shown has 770 bytes. The longest text needs 1 +
    // 767 + 1 = 769, so it is never cut and length is exact.
    static char shown[sizeof PROMPT + LINE_BUF_SIZE];
    int length = snprintf(shown, sizeof shown, "%s%s", PROMPT, line);
    // Called without a check for null; console_loop tests the hook first.
    console_copy_hook(COPY_COMMAND, shown, length);
}

int console_loop() {
    link_start();
    verified_session_start();
    output_failed = 0;
    int failed = 0;
    for (;;) {
        ReadResult result = read_console_line(PROMPT, line_buf, LINE_BUF_SIZE);
        if (result == READ_END) break;
        // Copied before the command runs, since the command may change line_buf and its output has
        // to follow the line in the copy.
        if (result == READ_LINE && console_copy_hook) copy_command(line_buf);
        if (result == READ_TOO_LONG) {
            con_printf("%s", MSG_LINE_TOO_LONG);
            // The loop goes on with the next line, but the exit status will be 1.
            failed = 1;
            continue;
        }
        LineOutcome outcome = run_line(line_buf);
        // Asked after the command has returned and before its outcome is looked at, so a stop wins
        // over Q and over earlier failures.
        if (console_stop_hook && console_stop_hook()) return EXIT_INTERRUPTED;
        if (outcome == LINE_QUIT) break;
        if (outcome == LINE_FAILED) failed = 1;
    }
    return failed || output_failed ? 1 : 0;
}
