// Plain line reading from the console stream.
#include "console/console_input.h"

#include "console/console.h"

ReadResult read_console_line(const char *prompt, char *buf, int size) {
    FILE *in = console_in;
    con_printf("%s", prompt);
    int len = 0;
    int too_long = 0;
    int c;
    int any = 0;
    while ((c = getc(in)) != EOF) {
        any = 1;
        if (c == '\n') break;
        if (len < size - 1)
            buf[len++] = (char)c;
        else
            too_long = 1;
    }
    if (len > 0 && buf[len - 1] == '\r' && !too_long) len--;  // a line from a DOS text file
    buf[len] = 0;
    if (!any) return READ_END;
    if (too_long) {
        buf[0] = 0;
        return READ_TOO_LONG;
    }
    return READ_LINE;
}
