// Console loop and command table.
#include "console/console.h"

#include <cstdarg>

#include "console/commands.h"
#include "console/console_input.h"
#include "link/link.h"

char line_buf[LINE_BUF_SIZE];
FILE *console_in = stdin;
FILE *console_out = stdout;

static int output_failed = 0;

void con_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (vfprintf(console_out, format, args) < 0) output_failed = 1;
    va_end(args);
    if (fflush(console_out) != 0) output_failed = 1;
}

static int cmd_sync(char *) {
    int ok = mon_sync();
    con_printf(ok ? "ok\n" : "no sync\n");
    return ok;
}

struct Command {
    char letter;
    int (*run)(char *cursor);
};

static const Command command_table[] = {
    {'B', cmd_baud}, {'C', cmd_load_call},   {'D', cmd_dump}, {'E', cmd_enter},
    {'I', cmd_in},   {'K', cmd_save_memory}, {'O', cmd_out},  {'P', cmd_put_card},
    {'R', cmd_regs}, {'S', cmd_sync},        {'X', cmd_x},
};

enum LineOutcome { LINE_DONE, LINE_FAILED, LINE_QUIT };

// Runs one line.
static LineOutcome run_line(char *line) {
    char *cursor = skip_blanks(line);
    if (*cursor == 0) return LINE_DONE;
    char letter = *cursor++;
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    if (letter == 'Q') return LINE_QUIT;
    for (const Command &command : command_table)
        if (command.letter == letter) return command.run(cursor) ? LINE_DONE : LINE_FAILED;
    con_printf("unknown command\n");
    return LINE_FAILED;
}

int console_run_line(char *line) {
    return run_line(line) != LINE_FAILED;
}

int console_loop() {
    link_start();
    output_failed = 0;
    int failed = 0;
    for (;;) {
        ReadResult result = read_console_line("-", line_buf, LINE_BUF_SIZE);
        if (result == READ_END) break;
        if (result == READ_TOO_LONG) {
            con_printf("  line too long\n");
            failed = 1;
            continue;
        }
        LineOutcome outcome = run_line(line_buf);
        if (outcome == LINE_QUIT) break;
        if (outcome == LINE_FAILED) failed = 1;
    }
    return failed || output_failed ? 1 : 0;
}
