// rmon's command line: what each form selects (the line, the time-out, the trace file and the
// figures), and the message for each mistake.
#include "app/options.h"

#include <gtest/gtest.h>

namespace {

// The message when parse_options refuses the arguments; empty when it takes them.
std::string parse(std::vector<const char *> args, Options &options) {
    // The program's name goes first, as in main's argv, so that the rows hold only the options.
    // Only the command line is parsed here; no configuration file takes part.
    args.insert(args.begin(), "rmon");
    std::string error;
    if (!parse_options((int)args.size(), args.data(), options, error)) return error;
    return "";
}

TEST(Options, WhatEachFormSelects) {
    struct Case {
        std::vector<const char *> args;
        Options::Mode mode;
        std::string device;
        double timeout;
        std::string trace_file;
        bool stats;
        // The default lets the rows that do not use --verify leave the last value out.
        bool verify = false;
    };
    // One Options for every row: a parse sets every field, whatever the row before left.
    Options o;
    // Options may come in either order, and --help changes the mode without dropping the device
    // given before it. The order of the rows matters as well: --list follows a row with a time-out
    // of 1 and must bring it back to 0, and the row after --stats must find stats false again.
    for (const Case &c : std::vector<Case>{
             {{}, Options::SERIAL, "/dev/ttyS0", 0, "", false},
             {{"--line", "/dev/ttyUSB0"}, Options::SERIAL, "/dev/ttyUSB0", 0, "", false},
             {{"--line=/dev/ttyACM0", "--timeout", "2.5"},
              Options::SERIAL,
              "/dev/ttyACM0",
              2.5,
              "",
              false},
             {{"--sim", "--timeout=1"}, Options::SIM, "/dev/ttyS0", 1, "", false},
             {{"--list"}, Options::LIST, "/dev/ttyS0", 0, "", false},
             {{"--version"}, Options::VERSION, "/dev/ttyS0", 0, "", false},
             {{"--line", "/dev/ttyUSB0", "--help"}, Options::HELP, "/dev/ttyUSB0", 0, "", false},
             {{"--sim", "--trace", "s.trace", "--stats"},
              Options::SIM,
              "/dev/ttyS0",
              0,
              "s.trace",
              true},
             {{"--line=/dev/pts/3", "--trace=t"}, Options::SERIAL, "/dev/pts/3", 0, "t", false},
             {{"--sim", "--verify"}, Options::SIM, "/dev/ttyS0", 0, "", false, true},
             {{"--verify", "--line", "/dev/ttyUSB1"},
              Options::SERIAL,
              "/dev/ttyUSB1",
              0,
              "",
              false,
              true},
         }) {
        std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(parse(c.args, o), "") << label;
        EXPECT_EQ(o.mode, c.mode) << label;
        EXPECT_EQ(o.device, c.device) << label;
        EXPECT_EQ(o.timeout, c.timeout) << label;
        EXPECT_EQ(o.trace_file, c.trace_file) << label;
        EXPECT_EQ(o.stats, c.stats) << label;
        EXPECT_EQ(o.verify, c.verify) << label;
    }
}

TEST(Options, SimulatedTargetOptions) {
    Options o;
    EXPECT_EQ(parse({"--sim", "--faults", "drop=0.5,nak=0.25", "--seed", "7", "--pace"}, o), "");
    EXPECT_EQ(o.mode, Options::SIM);
    // 0.5 and 0.25 have exact binary forms, so the parsed numbers can be compared for equality.
    EXPECT_EQ(o.sim.faults.drop, 0.5);
    EXPECT_EQ(o.sim.faults.nak, 0.25);
    EXPECT_EQ(o.sim.seed, 7u);
    EXPECT_TRUE(o.sim.pace);
}

TEST(Options, RateIsOneOfTheRatesOfB) {
    struct Case {
        std::vector<const char *> args;
        uint16_t divisor;  // 0: the link's own start rate
    };
    // Each divisor is 115200 over the rate: 9600 gives 12 and 75 gives 1536, which is more than
    // one byte holds. When --rate is given twice the last one counts, so 75 followed by 115200
    // ends at 1.
    for (const Case &c : std::vector<Case>{
             {{}, 0},
             {{"--rate", "115200"}, 1},
             {{"--rate=57600"}, 2},
             {{"--rate", "38400"}, 3},
             {{"--rate", "19200"}, 6},
             {{"--rate", "9600"}, 12},
             {{"--rate", "4800"}, 24},
             {{"--rate", "2400"}, 48},
             {{"--rate", "1200"}, 96},
             {{"--rate", "600"}, 192},
             {{"--rate", "300"}, 384},
             {{"--rate", "150"}, 768},
             {{"--rate", "75"}, 1536},
             {{"--sim", "--rate", "19200"}, 6},
             {{"--rate", "75", "--rate", "115200"}, 1},
         }) {
        Options o;
        EXPECT_EQ(parse(c.args, o), "") << c.args.size();
        // The last argument names the row in a failure; back() must not be called on the empty
        // vector of the first row.
        EXPECT_EQ(o.divisor, c.divisor) << (c.args.empty() ? "" : c.args.back());
    }
    const std::string rates =
        "115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600, 300, 150, 75";
    // Only the exact text of a listed rate will do. Dividing alone would not catch 56000, since
    // 115200 / 56000 cuts down to 2, the divisor of 57600. A number parser could take "+9600", "
    // 9600" or "09600" for 9600, and 0x2580 is 9600 in hexadecimal. 96 is a divisor, not a rate,
    // and the last text is too large for 64 bits.
    for (const char *bad :
         {"", "11", "110", "96", "115600", "57800", "56000", "0", "09600", "+9600", "-9600",
          " 9600", "9600x", "9600.0", "0x2580", "99999999999999999999"}) {
        Options o;
        EXPECT_EQ(parse({"--rate", bad}, o),
                  "--rate needs one of " + rates + ", not '" + bad + "'");
    }
    Options o;
    // With no argument after it the option lacks a value, which is a different mistake from the
    // empty value in the list above.
    EXPECT_EQ(parse({"--rate"}, o), "--rate needs a value");
}

TEST(Options, GdbServesOnAPortOrOnStandardInputAndOutput) {
    struct Case {
        std::vector<const char *> args;
        std::string gdb;
        Options::Mode mode;
    };
    // The port is kept as the text that was given, and an empty string means --gdb was not used. A
    // single dash is taken as the value although it looks like the start of an option. Serving gdb
    // leaves the choice between the line and the simulated target as it was.
    for (const Case &c : std::vector<Case>{
             {{}, "", Options::SERIAL},
             {{"--gdb", "1234", "--sim"}, "1234", Options::SIM},
             {{"--gdb=0", "--line", "/dev/ttyUSB0"}, "0", Options::SERIAL},
             {{"--gdb", "-", "--line", "/dev/ttyUSB0"}, "-", Options::SERIAL},
             {{"--gdb", "65535"}, "65535", Options::SERIAL},
         }) {
        Options o;
        EXPECT_EQ(parse(c.args, o), "") << c.gdb;
        EXPECT_EQ(o.gdb, c.gdb);
        EXPECT_EQ(o.mode, c.mode) << c.gdb;
    }
    // 65536 is one past the highest port. "-1" and "--" follow --gdb and so are judged as its
    // value, not as options of their own; signs, blanks and trailing letters are refused too.
    for (const char *bad : {"", "65536", "99999999", "12a", "-1", "+80", " 80", "--"}) {
        Options o;
        EXPECT_EQ(parse({"--gdb", bad}, o),
                  std::string("--gdb needs a TCP port or -, not '") + bad + "'");
    }
    Options o;
    EXPECT_EQ(parse({"--gdb"}, o), "--gdb needs a value");
}

TEST(Options, MistakesGiveOneLine) {
    struct Case {
        std::vector<const char *> args;
        std::string error;
    };
    // "--line" at the end has no value at all, while "--line=" has an empty one, and each gets its
    // own message. An option that is only a switch refuses any value after an equals sign. --line
    // conflicts with --sim only when both are typed; a device from the configuration file does
    // not. The conflict with --no-config is reported under the long name --target even when -t was
    // typed.
    for (const Case &c : std::vector<Case>{
             {{"-x"}, "unknown option -x (try --help)"},
             {{"--line"}, "--line needs a value"},
             {{"--line="}, "--line needs a device"},
             {{"--sim", "--line", "/dev/ttyS1"}, "--line and --sim cannot be used together"},
             {{"--seed", "3"}, "--seed needs --sim"},
             {{"--faults", "drop=0.1"}, "--faults needs --sim"},
             {{"--sim", "--faults", "drop=2"},
              "--faults: probability for fault 'drop' must lie between 0 and 1"},
             {{"--sim", "--seed", "-1"}, "--seed needs a whole number, not '-1'"},
             {{"--timeout", "0"}, "--timeout needs a number of seconds, not '0'"},
             {{"--timeout", "1s"}, "--timeout needs a number of seconds, not '1s'"},
             {{"--list=all"}, "--list takes no value"},
             {{"--trace"}, "--trace needs a value"},
             {{"--trace="}, "--trace needs a file name"},
             {{"--stats=yes"}, "--stats takes no value"},
             {{"--verify=1"}, "--verify takes no value"},
             {{"--log"}, "--log needs a value"},
             {{"--log="}, "--log needs a file name"},
             {{"--no-config=yes"}, "--no-config takes no value"},
             {{"-t", "lab", "--no-config"}, "--target and --no-config cannot be used together"},
         }) {
        // A new Options for each row, so nothing that a refused command line had already set
        // reaches the next.
        Options o;
        EXPECT_EQ(parse(c.args, o), c.error);
    }
}

}  // namespace
