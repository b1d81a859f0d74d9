// rmon-bench-session: runs a program (rmon) through console steps and prints the time of
// each step and the program's resource usage, one "name value" pair a line, for bench.sh.
//
//   rmon-bench-session [--limit SECONDS] [--silent-line] [--transcript FILE]
//                      [--step TEXT MARKER COUNT]... [--repeat N] -- PROGRAM ARGS...
//
// TEXT and MARKER take \n, \r and \\; a line end is not added. --repeat N sends the next
// step's text N times at once and waits for N times its count of markers. With
// --silent-line, the argument {LINE} stands for a pseudo-terminal that never answers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/session.h"

namespace {

std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

int usage() {
    fputs(
        "usage: rmon-bench-session [--limit SECONDS] [--silent-line] [--transcript FILE]\n"
        "         [--step TEXT MARKER COUNT]... [--repeat N] -- PROGRAM ARGS...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    double limit = 120;
    bool silent = false;
    std::string transcript_file;
    std::vector<SessionStep> steps;
    std::vector<std::string> program;
    int repeat = 1;
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "--limit" && i + 1 < argc) {
            limit = atof(argv[++i]);
        } else if (arg == "--silent-line") {
            silent = true;
        } else if (arg == "--transcript" && i + 1 < argc) {
            transcript_file = argv[++i];
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = atoi(argv[++i]);
            if (repeat < 1) return usage();
        } else if (arg == "--step" && i + 3 < argc) {
            SessionStep step;
            std::string text = unescape(argv[i + 1]);
            for (int r = 0; r < repeat; r++) step.text += text;
            step.marker = unescape(argv[i + 2]);
            step.count = atoi(argv[i + 3]) * repeat;
            if (step.marker.empty() || step.count < 1) return usage();
            steps.push_back(step);
            repeat = 1;
            i += 3;
        } else {
            return usage();
        }
    }
    for (; i < argc; i++) program.push_back(argv[i]);
    if (program.empty()) return usage();

    SilentLine line;
    if (silent) {
        if (line.path().empty()) {
            fputs("rmon-bench-session: cannot make a pseudo-terminal\n", stderr);
            return 1;
        }
        for (std::string &a : program)
            if (a == "{LINE}") a = line.path();
    }
    SessionMeasures result;
    std::string error;
    bool ok = run_session(program, steps, limit, silent ? &line : nullptr, result, error);
    if (!transcript_file.empty()) {
        if (FILE *f = fopen(transcript_file.c_str(), "wb")) {
            fwrite(result.transcript.data(), 1, result.transcript.size(), f);
            fclose(f);
        }
    }
    if (!ok) {
        fprintf(stderr, "rmon-bench-session: %s\n", error.c_str());
        return 1;
    }
    for (size_t s = 0; s < result.step_seconds.size(); s++)
        printf("step%zu %.6f\n", s + 1, result.step_seconds[s]);
    printf("wall %.6f\nuser %.6f\nsystem %.6f\nmaxrss_kb %ld\nexit %d\n", result.wall_seconds,
           result.user_seconds, result.system_seconds, result.max_rss_kb, result.exit_status);
    if (silent) printf("line_bytes %llu\n", (unsigned long long)line.bytes_taken());
    return 0;
}
