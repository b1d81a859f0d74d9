// The configuration file: where it is looked for, what each text sets (and how the command line
// overrides it), the exact message for each mistake, and the files that are not read.
#include "app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/files.h"

namespace {

// A private XDG_CONFIG_HOME for the test, put back as it was afterwards.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *xdg = getenv("XDG_CONFIG_HOME");
        // The value is copied because the pointer from getenv may stop being valid once setenv
        // changes the variable two lines below.
        if (xdg) saved_xdg = xdg;
        // Kept apart from the saved text, since a variable set to an empty string and one not set
        // both leave saved_xdg empty, and TearDown has to put back the right one of the two.
        had_xdg = xdg != nullptr;
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        // The file at path lies one level below the temporary directory, so that level has to
        // exist before load can write there.
        std::filesystem::create_directory(dir / "rmon");
    }
    void TearDown() override {
        if (had_xdg)
            setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // Writes text as the configuration file (mode 0600; none when text is null), then loads
    // the options from it and args; the message, empty when they were taken.
    std::string load(const char *text, std::vector<const char *> args, Options &options) {
        // Removing first means that a row with null text finds no file left by the row before, and
        // that a file whose mode was changed, say to 0400, is made anew rather than written over.
        std::filesystem::remove(path);
        if (text) {
            EXPECT_TRUE(write_file(path, std::vector<uint8_t>(text, text + strlen(text))));
            // The mode is set outright because the one a new file gets depends on the umask: under
            // a umask of 002 it could be writable by the group, and then be refused for a reason
            // the row does not test.
            chmod(path.c_str(), 0600);
        }
        return load_as_it_is(args, options);
    }

    // Loads the options from the file as it is and args; the message, empty when taken.
    std::string load_as_it_is(std::vector<const char *> args, Options &options) {
        // load_options gets its arguments as main does, with the program's name first, so the rows
        // list only what follows it. The vector is a copy, and the caller's row stays as it was.
        args.insert(args.begin(), "rmon");
        std::string error;
        if (!load_options((int)args.size(), args.data(), options, error)) return error;
        return "";
    }

    // Declared before path, which is built from it: members are initialised in the order of their
    // declaration.
    TempDir dir{"rmon-config"};
    std::string path = dir / "rmon/config";
    std::string saved_xdg;
    bool had_xdg = false;
};

TEST_F(ConfigFile, WhatEachTextSetsUnderTheCommandLine) {
    struct Case {
        const char *text;  // null: no file
        std::vector<const char *> args;
        Options::Mode mode;
        std::string device;
        // The divisor is 115200 over the rate, so 19200 gives 6 and 75 gives 1536; 0 means that
        // neither the file nor the command line set a rate.
        uint16_t divisor;
        double timeout;
        bool verify, extensions;
        std::string log;
    };
    // What stands before the first header holds for every target, and the chosen section is laid
    // over it. With no target the rate is 19200, divisor 6; lab replaces it by 1200, divisor 96,
    // and adds a device and verify; bench.2 changes the rate alone and keeps the default device.
    const char *targets =
        "rate = 19200\n"
        "[lab]\n"
        "line = /dev/ttyUSB1\n"
        "rate = 1200\n"
        "verify = yes\n"
        "[bench.2]\n"
        "rate = 75\n";
    // The rows build up the order of precedence: defaults, the top of the file, the chosen
    // section, the command line. With lab and --rate 38400 the divisor is 3, over the section's 96
    // and the top's 6, while device and verify still come from lab. A section may also appear
    // twice: both parts of lab count, so verify = no undoes the yes at the top and rate = 600 from
    // the second part gives 192.
    for (const Case &c : std::vector<Case>{
             {nullptr, {}, Options::SERIAL, "/dev/ttyS0", 0, 0, false, false, ""},
             {"", {}, Options::SERIAL, "/dev/ttyS0", 0, 0, false, false, ""},
             {"line = /dev/ttyUSB0\nrate = 19200\n",
              {},
              Options::SERIAL,
              "/dev/ttyUSB0",
              6,
              0,
              false,
              false,
              ""},
             {"verify = yes\nextensions=yes\ntimeout = 2.5\nlog = /tmp/s.log\n",
              {},
              Options::SERIAL,
              "/dev/ttyS0",
              0,
              2.5,
              true,
              true,
              "/tmp/s.log"},
             {"# a comment\n\n \t# another\n  rate\t=  300  \r\n",
              {},
              Options::SERIAL,
              "/dev/ttyS0",
              384,
              0,
              false,
              false,
              ""},
             {"rate = 115200\nline = /dev/ttyUSB0\n",
              {"--rate", "9600", "--line=/dev/ttyACM0"},
              Options::SERIAL,
              "/dev/ttyACM0",
              12,
              0,
              false,
              false,
              ""},
             {"log = a.log\n",
              {"--log", "b.log"},
              Options::SERIAL,
              "/dev/ttyS0",
              0,
              0,
              false,
              false,
              "b.log"},
             // The simulated target leaves a configured device unused.
             {"line = /dev/ttyUSB0\nverify = yes\n",
              {"--sim"},
              Options::SIM,
              "/dev/ttyUSB0",
              0,
              0,
              true,
              false,
              ""},
             {targets, {}, Options::SERIAL, "/dev/ttyS0", 6, 0, false, false, ""},
             {targets, {"-t", "lab"}, Options::SERIAL, "/dev/ttyUSB1", 96, 0, true, false, ""},
             {targets,
              {"--target=bench.2"},
              Options::SERIAL,
              "/dev/ttyS0",
              1536,
              0,
              false,
              false,
              ""},
             {targets,
              {"-t", "lab", "--rate", "38400"},
              Options::SERIAL,
              "/dev/ttyUSB1",
              3,
              0,
              true,
              false,
              ""},
             {"verify = yes\n[lab]\nverify = no\nextensions = yes\n[x]\n[lab]\nrate = 600\n",
              {"--target", "lab"},
              Options::SERIAL,
              "/dev/ttyS0",
              192,
              0,
              false,
              true,
              ""},
             {"rate = 19200\n",
              {"--no-config"},
              Options::SERIAL,
              "/dev/ttyS0",
              0,
              0,
              false,
              false,
              ""},
             // Not read for what prints and ends.
             {"speed = 3\n", {"--help"}, Options::HELP, "/dev/ttyS0", 0, 0, false, false, ""},
             {"speed = 3\n", {"--list"}, Options::LIST, "/dev/ttyS0", 0, 0, false, false, ""},
         }) {
        // The argument count tells apart the rows that share the targets text, which have 0, 2, 1
        // and 4 arguments. The null check is needed because a std::string cannot be built from a
        // null pointer.
        SCOPED_TRACE(std::string(c.text ? c.text : "(no file)") + " with " +
                     std::to_string(c.args.size()) + " arguments");
        Options o;
        EXPECT_EQ(load(c.text, c.args, o), "");
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.device, c.device);
        EXPECT_EQ(o.divisor, c.divisor);
        // Comparing doubles for equality works here because 0 and 2.5 have exact binary forms; a
        // new row with a value such as 0.1 relies on both sides rounding alike.
        EXPECT_EQ(o.timeout, c.timeout);
        EXPECT_EQ(o.verify, c.verify);
        EXPECT_EQ(o.extensions, c.extensions);
        EXPECT_EQ(o.log_file, c.log);
    }
}

TEST_F(ConfigFile, MistakesNameTheFileAndTheLine) {
    struct Case {
        const char *text;  // null: no file
        std::vector<const char *> args;
        std::string error;  // FILE stands for the file's path
    };
    // The message lists every accepted rate, highest first, so a rate added to the program has to
    // be added here as well.
    const std::string rates =
        "115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600, 300, 150, 75";
    for (const Case &c : std::vector<Case>{
             {"rate = 19200\n\nspeed = 9600\n", {}, "FILE:3: unknown setting \"speed\""},
             {"rate = 110\n", {}, "FILE:1: rate needs one of " + rates + ", not '110'"},
             {"rate = 9600 # lab\n",
              {},
              "FILE:1: rate needs one of " + rates + ", not '9600 # lab'"},
             {"verify\n", {}, "FILE:1: expected \"name = value\", not \"verify\""},
             {"verify = maybe\n", {}, "FILE:1: verify is yes or no, not 'maybe'"},
             {"extensions =\n", {}, "FILE:1: extensions is yes or no, not ''"},
             {"line =\n", {}, "FILE:1: line needs a device"},
             {"log = \n", {}, "FILE:1: log needs a file name"},
             {"timeout = 0\n", {}, "FILE:1: timeout needs a number of seconds, not '0'"},
             {"= 5\n", {}, "FILE:1: unknown setting \"\""},
             {"--rate = 9600\n", {}, "FILE:1: unknown setting \"--rate\""},
             {"sim = yes\n", {}, "FILE:1: \"sim\" is an option of the command line only (--sim)"},
             {"trace = t\n",
              {},
              "FILE:1: \"trace\" is an option of the command line only (--trace)"},
             {"target = lab\n",
              {},
              "FILE:1: \"target\" is an option of the command line only (--target)"},
             {"[lab\n", {}, "FILE:1: bad section header \"[lab\" (letters, digits, - _ . in [ ])"},
             {"[]\n", {}, "FILE:1: bad section header \"[]\" (letters, digits, - _ . in [ ])"},
             {"[a b]\n",
              {},
              "FILE:1: bad section header \"[a b]\" (letters, digits, - _ . in [ ])"},
             // A section not used is checked all the same.
             {"[lab]\nrate = 7\n", {}, "FILE:2: rate needs one of " + rates + ", not '7'"},
             {"[lab]\nrate = 1200\n", {"-t", "bench"}, "no target \"bench\" in FILE"},
             {nullptr, {"-t", "lab"}, "no target \"lab\": FILE does not exist"},
             {"", {"-t", "lab", "--no-config"}, "--target and --no-config cannot be used together"},
             {"", {"-t"}, "-t needs a value"},
             {"", {"--target="}, "--target needs a section name"},
             // The command line is checked first.
             {"speed = 3\n", {"--bogus"}, "unknown option --bogus (try --help)"},
         }) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        Options o;
        std::string error = c.error;
        size_t at = error.find("FILE");
        // The real path is known only at run time, as it lies in a temporary directory. Messages
        // about the command line have no FILE in them, and replace would throw if it were given
        // npos as its position.
        if (at != std::string::npos) error.replace(at, 4, path);
        EXPECT_EQ(load(c.text, c.args, o), error);
    }
}

// A file that others could change, or that is not a plain file, is refused, as ssh refuses
// its own configuration then: the program does not start. (Checked by the mode bits, which
// hold for root too.)
TEST_F(ConfigFile, FilesThatAreNotReadAndWhy) {
    struct Case {
        mode_t mode;
        std::string error;  // FILE stands for the file's path
    };
    // What counts is a write bit for the group (020) or for others (002): 0620 has the first, 0602
    // the second and 0666 both. Being readable by everyone, as with 0644, is no reason to refuse,
    // nor is a file its owner cannot write.
    for (const Case &c : std::vector<Case>{
             {0600, ""},
             {0644, ""},
             {0400, ""},
             {0666, "FILE is writable by others than its owner (chmod go-w); not read"},
             {0602, "FILE is writable by others than its owner (chmod go-w); not read"},
             {0620, "FILE is writable by others than its owner (chmod go-w); not read"},
         }) {
        Options o;
        // The same file is first shown to be accepted with mode 0600, so a refusal after the chmod
        // can come only from the mode.
        ASSERT_EQ(load("rate = 1200\n", {}, o), "");
        chmod(path.c_str(), c.mode);
        // A second Options, so that the divisor 96 from the first load cannot pass for a result of
        // the second.
        Options out;
        std::string expected = c.error;
        // FILE opens each of these messages, hence position 0 and length 4. The empty string must
        // be left alone: replacing there would insert the path and turn an expected success into a
        // message.
        if (!expected.empty()) expected.replace(0, 4, path);
        EXPECT_EQ(load_as_it_is({}, out), expected) << std::oct << c.mode;
        // A refused file must leave no setting behind: the divisor is 115200 / 1200 = 96 when the
        // file was read and 0 when it was not.
        EXPECT_EQ(out.divisor, c.error.empty() ? 96 : 0);
    }
    std::filesystem::remove(path);
    // A directory now stands where the file was. It is loaded with load_as_it_is, since load would
    // remove it first.
    std::filesystem::create_directory(path);
    Options o;
    EXPECT_EQ(load_as_it_is({}, o), path + " is not a regular file; not read");
    std::filesystem::remove(path);
    // One byte over the limit, and all of it a single comment line that sets nothing, so only the
    // size can draw the message.
    std::string big(CONFIG_MOST_BYTES + 1, '#');
    EXPECT_EQ(load(big.c_str(), {}, o), path + " is larger than 65536 bytes; not read");
}

// XDG_CONFIG_HOME when it is an absolute path, else HOME's .config.
TEST(ConfigFilePath, FollowsTheXdgRule) {
    struct Case {
        const char *xdg, *home;  // null: not set
        std::string path;
    };
    // Both variables are copied before the rows change them, with a null check because getenv
    // returns null for one that is not set.
    std::string saved_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    // A relative or empty XDG_CONFIG_HOME is passed over as if it were not set, and an absolute
    // one is enough without HOME. When neither gives a directory the path is empty, which stands
    // for no configuration file at all.
    for (const Case &c : std::vector<Case>{
             {"/x/cfg", "/home/u", "/x/cfg/rmon/config"},
             {nullptr, "/home/u", "/home/u/.config/rmon/config"},
             {"", "/home/u", "/home/u/.config/rmon/config"},
             {"relative/cfg", "/home/u", "/home/u/.config/rmon/config"},
             {"/x/cfg", nullptr, "/x/cfg/rmon/config"},
             {nullptr, nullptr, ""},
             {nullptr, "", ""},
         }) {
        // setenv needs a string, so a null in the row means removing the variable; otherwise the
        // value of the row before would remain.
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(config_file_path(), c.path);
    }
    // The environment belongs to the whole process, so the values of the last row would reach the
    // tests that run after this one.
    saved_xdg.empty() ? unsetenv("XDG_CONFIG_HOME")
                      : setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    saved_home.empty() ? unsetenv("HOME") : setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
