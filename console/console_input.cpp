// Line reading. At a terminal: libedit, emacs keys, the history of this run in memory,
// Ctrl-C clears the line, Ctrl-D on an empty line ends the input and Tab is a blank. Anywhere
// else: plain reading, no echo and no escape sequences.
#include "console/console_input.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include "console/console.h"

void (*console_reading_hook)(int reading) = nullptr;
int (*console_stop_hook)() = nullptr;

namespace {

constexpr int HISTORY_SIZE = 500;

EditLine *editor = nullptr;
History *history_list = nullptr;
FILE *editor_in = nullptr;
FILE *editor_out = nullptr;  // opened here when the console's output is not the terminal
const char *editor_prompt = "";

const char *show_prompt(EditLine *) {
    return editor_prompt;
}

// Ctrl-C: the line is emptied where it stands.
unsigned char clear_line(EditLine *el, int) {
    const LineInfo *line = el_line(el);
    el_cursor(el, (int)(line->lastchar - line->cursor));
    el_deletestr(el, (int)(line->lastchar - line->buffer));
    return CC_REFRESH;
}

// Ctrl-D: end of input on an empty line, otherwise delete the character under the cursor.
unsigned char end_or_delete(EditLine *el, int) {
    const LineInfo *line = el_line(el);
    if (line->lastchar == line->buffer) return CC_EOF;
    if (line->cursor == line->lastchar) return CC_ERROR;
    el_cursor(el, 1);
    el_deletestr(el, 1);
    return CC_REFRESH;
}

// 1 when a key is waiting in the terminal's input queue.
int key_queued(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The key that gave up the last command is still queued and begins the next line, unless it
// is Ctrl-C, Ctrl-D or an Esc that starts no sequence: those only gave the wait up and are
// taken. Keys typed after it stay queued for the editor.
void take_first_key(int fd) {
    char key[MB_LEN_MAX + 1] = {};
    size_t len = 0, size = (size_t)-2;  // -2: more bytes of the character to come
    while (size == (size_t)-2 && len < MB_LEN_MAX && key_queued(fd) &&
           read(fd, key + len, 1) == 1) {
        mbstate_t state{};
        size = mbrtowc(nullptr, key, ++len, &state);
    }
    // Nothing queued, or bytes that make no character: dropped, as the editor does.
    if (len == 0 || size == (size_t)-1 || size == (size_t)-2) return;
    if (len == 1 && (key[0] == 0 || key[0] == '\x03' || key[0] == '\x04' ||
                     (key[0] == '\x1b' && !key_queued(fd))))
        return;
    el_push(editor, key);
}

// The editor writes where the operator sees it: to the console's output when that is the
// terminal, else to the terminal the lines come from (the console's output then gets what
// the commands print and nothing else, as a log). 0 when that terminal cannot be opened.
int start_editor() {
    FILE *out = console_out;
    if (!isatty(fileno(console_out))) {
        const char *name = ttyname(fileno(console_in));
        int fd = name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
        out = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!out) {
            if (fd >= 0) close(fd);
            return 0;
        }
    }
    if (editor_out) fclose(editor_out);  // the editor of an earlier console_in is not used again
    editor_out = out == console_out ? nullptr : out;
    editor = el_init("rmon", console_in, out, stderr);
    editor_in = console_in;
    history_list = history_init();
    HistEvent event;
    history(history_list, &event, H_SETSIZE, HISTORY_SIZE);
    el_set(editor, EL_HIST, history, history_list);
    el_set(editor, EL_EDITOR, "emacs");
    el_set(editor, EL_PROMPT, show_prompt);
    // Ctrl-C and Ctrl-Z reach the editor as keys while a line is being edited.
    el_set(editor, EL_SETTY, "-d", "-isig", nullptr);
    el_set(editor, EL_ADDFN, "rmon-clear-line", "Clear the line", clear_line);
    el_set(editor, EL_BIND, "^C", "rmon-clear-line", nullptr);
    el_set(editor, EL_ADDFN, "rmon-end-or-delete", "End of input or delete", end_or_delete);
    el_set(editor, EL_BIND, "^D", "rmon-end-or-delete", nullptr);
    el_set(editor, EL_BIND, "^I", "ed-insert", nullptr);  // a blank, as in a script
    return 1;
}

// One line from the line editor; the line end is dropped, a too long line is refused.
ReadResult read_edited(const char *prompt, char *buf, int size) {
    editor_prompt = prompt;
    int count = 0;
    const char *line = el_gets(editor, &count);
    if (!line || count <= 0) return READ_END;
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
    if (len > (size_t)size - 1) {
        buf[0] = 0;
        return READ_TOO_LONG;  // not kept in the history either
    }
    if (len > 0) {
        HistEvent event;
        std::string entry(line, len);
        history(history_list, &event, H_ENTER, entry.c_str());
    }
    memcpy(buf, line, len);
    buf[len] = 0;
    return READ_LINE;
}

ReadResult read_plain(const char *prompt, char *buf, int size) {
    FILE *in = console_in;
    con_prompt(prompt);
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

}  // namespace

ReadResult read_console_line(const char *prompt, char *buf, int size) {
    int in = fileno(console_in);
    // The editor sets the terminal's mode when it starts: before the hook, which has the
    // last word on the mode at the prompt.
    bool terminal =
        in >= 0 && isatty(in) && ((editor && editor_in == console_in) || start_editor());
    // The prompt goes to the terminal, the commands' text elsewhere (rmon | tee log): a text
    // left without its line end (KM's last segadr) ends its line there, or the next command's
    // text would join it.
    if (terminal && editor_out && !con_line_ended()) con_printf("\n");
    if (console_reading_hook) console_reading_hook(1);
    if (terminal) take_first_key(in);
    ReadResult result = terminal ? read_edited(prompt, buf, size) : read_plain(prompt, buf, size);
    if (result == READ_LINE && console_reading_hook) console_reading_hook(0);
    return result;
}
