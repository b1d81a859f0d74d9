// Console loop and command table.
#include "console/console.h"

#include <cstdarg>

#include "console/commands.h"
#include "console/console_input.h"
#include "link/link.h"

char line_buf[LINE_BUF_SIZE];
FILE *console_in = stdin;
FILE *console_out = stdout;

void con_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(console_out, format, args);
    va_end(args);
    fflush(console_out);
}

static void cmd_sync(char *) { con_printf(mon_sync() ? "ok\n" : "no sync\n"); }

struct Command {
    char letter;
    void (*run)(char *cursor);
};

static const Command command_table[] = {
    {'B', cmd_baud}, {'C', cmd_load_call},   {'D', cmd_dump}, {'E', cmd_enter},
    {'I', cmd_in},   {'K', cmd_save_memory}, {'O', cmd_out},  {'P', cmd_put_card},
    {'R', cmd_regs}, {'S', cmd_sync},        {'X', cmd_x},
};

// Runs one line; 0 when it was the Q command.
static int run_line(char *line) {
    char *cursor = skip_blanks(line);
    if (*cursor == 0) return 1;
    char letter = *cursor++;
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    if (letter == 'Q') return 0;
    for (const Command &command : command_table) {
        if (command.letter == letter) {
            command.run(cursor);
            return 1;
        }
    }
    con_printf("unknown command\n");
    return 1;
}

int console_loop() {
    link_start();
    for (;;) {
        ReadResult result = read_console_line("-", line_buf, LINE_BUF_SIZE);
        if (result == READ_END) break;
        if (result == READ_TOO_LONG) {
            con_printf("  line too long\n");
            continue;
        }
        if (!run_line(line_buf)) break;
    }
    return 0;
}
