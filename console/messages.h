// The fixed texts the console prints, each written once; the commands print them by name.
// Progress texts stay with the command that formats them; the failure texts with fields are
// printf formats here, so that whoever reads the console's text (the soak) knows them too.
#pragma once

// The link check (S) and the check before a file command's request.
inline constexpr char MSG_OK[] = "ok\n";
inline constexpr char MSG_NO_SYNC[] = "no sync\n";
// The link check before a memory, port or rate command failed; the command's verdict follows.
inline constexpr char MSG_NO_SYNC_DOT[] = "no sync.";

// The command line and the verdicts of the memory, register, port and rate commands.
inline constexpr char MSG_UNKNOWN_COMMAND[] = "unknown command\n";
inline constexpr char MSG_LINE_TOO_LONG[] = "  line too long\n";
inline constexpr char MSG_CMD_ERROR[] = "  cmd error\n";
inline constexpr char MSG_CMD_EXECUTION_ERROR[] = "  cmd execution error\n";
inline constexpr char MSG_CMD_ABORTED[] = "  cmd aborted\n";
inline constexpr char MSG_CMD_FAILURE[] = "  cmd failure\n";
inline constexpr char MSG_UNKNOWN_BAUD_RATE[] = "  unknown baud rate\n";
inline constexpr char MSG_ERROR_FROM_REMOTE[] = "  error from remote\n";
// U without Capstone's x86 disassembler.
inline constexpr char MSG_DISASSEMBLER_NOT_AVAILABLE[] = "  disassembler not available\n";

// The file commands (C, K, N, P, L).
inline constexpr char MSG_RMEM_FAILED[] = "RMEM failed\n";
inline constexpr char MSG_WMEM_FAILED[] = "WMEM failed\n";
inline constexpr char MSG_CMD_OK[] = "Cmd OK\n";
inline constexpr char MSG_CALL_FAILED[] = "Call failed\n";
inline constexpr char MSG_K_USAGE[] = "KM for Main_memory, KC for Card_memory\n";
inline constexpr char MSG_OPEN_ERROR[] = "error opening file\n";
inline constexpr char MSG_READ_ERROR[] = "error reading file\n";
inline constexpr char MSG_WRITE_ERROR[] = "error writing file\n";

// MC and MM: the command letters, and MC's texts. A run of bytes that differ: the address on
// each side (the second "file+" and the byte's offset, in hex, for a file), the count and
// "byte" or "bytes", then the first bytes of each side (" 41 42", " ..." after the last shown).
inline constexpr char MSG_M_USAGE[] = "MC to compare memory, MM to move it\n";
inline constexpr char MSG_COMPARE_RUN[] = "%s %s  %lu %s:%s |%s\n";
inline constexpr char MSG_COMPARE_FILE_AT[] = "file+%lx";
inline constexpr char MSG_COMPARE_SAME[] = "same\n";
// The summary of a compare that found differences: the runs, "run" or "runs", the bytes, and
// "byte differs" or "bytes differ".
inline constexpr char MSG_COMPARE_DIFFER[] = "%lu %s, %lu %s\n";
// MC of a file shorter than the count: the bytes it has and the count.
inline constexpr char MSG_COMPARE_FILE_ENDS[] = "  the file ends after %lu of %lu bytes\n";
// MC and MM given up part way (a key): the bytes compared or moved and the count.
inline constexpr char MSG_STOPPED_AFTER[] = "  stopped after %lu of %lu bytes\n";

// Failures with fields (printf formats).
// KM: a block that could not be written to the file; the block's segment.
inline constexpr char MSG_KM_WRITE_ERROR[] = "error writing file, segment %4.4lx\n";
// KM, KC and N that did not complete: bytes in the file, bytes asked, the file, the name, and
// "unchanged" or "not written".
inline constexpr char MSG_INCOMPLETE[] = "  incomplete: %lu of %lu bytes in %s; %s %s\n";
// P and L: a file longer than the memory from its start; the memory's name and the bytes written.
inline constexpr char MSG_FILE_TOO_LARGE[] = "  file larger than %s: stopped at %lu bytes\n";
// --verify: a block that stayed different; its address and the writes made.
inline constexpr char MSG_VERIFY_FAILED[] =
    "  verify failed at %s: reads back different after %d writes\n";
// --verify: memory that changed on every read (kept, not a failure); its address and the reads.
inline constexpr char MSG_VERIFY_CHANGING[] =
    "  verify: %s changed on each of %d reads; kept the last\n";

// On standard error at a terminal: the monitor refuses a card request again and again.
inline constexpr char MSG_CARD_REFUSED[] =
    "rmon: the monitor refuses this card memory request again and again: the target may have "
    "less extended memory than the card needs (512 KB above 1 MB); any key gives up\n";

// Hints on standard error for an operator at a terminal (never when the input is a script).
// A wait with nothing at all from the target: the seconds, and the line's rate.
inline constexpr char MSG_HINT_SILENT[] =
    "rmon: no answer for %d s: no target on the line, or one left at another rate than %lu baud "
    "(rmon --rate); any key gives up\n";
// After "no sync": the line's rate.
inline constexpr char MSG_HINT_NO_SYNC[] =
    "rmon: the target did not answer the link check at %lu baud: is it connected, its monitor "
    "running, at this rate (rmon --rate)?\n";
// After "error opening file": the name and the system's reason; or the name was not given.
inline constexpr char MSG_HINT_FILE[] = "rmon: %s: %s\n";
inline constexpr char MSG_HINT_NO_FILE_NAME[] = "rmon: the command needs a file name\n";
// After "cmd error": the refused field (up to its first blank) and why; or, at the line's end,
// why.
inline constexpr char MSG_HINT_REFUSED[] = "rmon: cmd error at \"%.*s\": %s\n";
inline constexpr char MSG_HINT_REFUSED_AT_END[] = "rmon: cmd error at the end of the line: %s\n";
// Why a field was refused, by the parsers' Refusal (console/parse.h), from REFUSED_MISSING on.
inline constexpr const char *REFUSAL_TEXTS[] = {
    "",
    "a field is missing",
    "not a hexadecimal number",
    "too many digits (4 for a number, 8 for a count or after space))",
    "a character glued to the number",
    "past the end of the memory (main 1 MB, card 512 KB)",
    "no such memory here: FF is main memory, 4 the card",
    "a count of 0",
    "more than the command takes",
    "not a byte (1 or 2 hex digits) nor a closed 'text'",
    "the size letter B (byte) or W (word) must follow the command letter",
    "not a register's name (R alone shows them)",
};
// ? begins with the line, its rate and whether the monitor's extensions are on ("on", or "off"
// with the option that turns them on); B with the new rate.
inline constexpr char MSG_HINT_LINE[] = "rmon: %s at %lu baud; monitor extensions %s\n";
inline constexpr char MSG_HINT_RATE[] = "rmon: the line is now at %lu baud on both ends\n";

// On standard error, once: --extensions asked a monitor that has none.
inline constexpr char MSG_NO_EXTENSIONS[] =
    "rmon: the monitor has no extensions; using the plain requests\n";

// T and V, run control: where the monitor has none, and how a program stopped (a step says
// nothing; the register table and the next instruction follow each stop).
inline constexpr char MSG_RUN_NEEDS_EXTENSIONS[] =
    "  run control needs the monitor's extensions (rmon --extensions)\n";
inline constexpr char MSG_NO_RUN_CONTROL[] = "  the monitor has no run control\n";
inline constexpr char MSG_STOP_BREAKPOINT[] = "stopped at a breakpoint\n";
inline constexpr char MSG_STOP_DIVIDE[] = "stopped by a divide error\n";
inline constexpr char MSG_STOP_BOUND[] = "stopped by a BOUND range fault\n";
inline constexpr char MSG_STOP_OPCODE[] = "stopped by an invalid opcode\n";
inline constexpr char MSG_STOP_FAULT[] = "stopped by interrupt %2.2X\n";  // the vector
inline constexpr char MSG_STOP_EXIT[] = "the program ended, exit code %2.2X\n";
inline constexpr char MSG_STOP_RETURN[] = "the called code returned\n";
inline constexpr char MSG_STOP_BREAK_IN[] = "stopped by a key\n";
inline constexpr char MSG_STOP_OTHER[] = "stopped: reason %2.2X, detail %2.2X\n";
// V with more breakpoints than it plants.
inline constexpr char MSG_TOO_MANY_BREAKPOINTS[] = "  at most %d breakpoints\n";
