// The configuration file: where it is, what it may hold, and how it and the command line
// together make a run's options. Its settings are options of the command line (app/options.h
// holds the one table of both), and the command line overrides them.
//
// Syntax, one item a line; blanks around each part are ignored:
//   # a comment (a line whose first character other than a blank is #)
//   name = value   a setting: line, rate, timeout, log (as their options take them),
//                  verify, extensions (yes or no)
//   [NAME]         the settings after it, up to the next section, apply only with -t NAME;
//                  those before the first section apply to every run
// A section may be named more than once; its settings add up. Every line is checked, also
// those of the sections not used.
#pragma once

#include <string>

#include "app/options.h"

constexpr size_t CONFIG_MOST_BYTES = 65536;  // a larger file is refused, not read in part

// $XDG_CONFIG_HOME/rmon/config when that variable holds an absolute path, else
// $HOME/.config/rmon/config; empty when neither is set.
std::string config_file_path();

// Applies the settings of text, the contents of the file named file, to options: those before
// any section, then those of section target (none when empty). True when every line makes
// sense and target, when given, names a section; false with a one-line message in error that
// names the file and the line ("FILE:3: unknown setting \"speed\"").
bool apply_config_text(const std::string &text, const std::string &file, const std::string &target,
                       Options &options, std::string &error);

// Reads the file at path and applies it as apply_config_text does. A file that does not exist
// sets nothing (an error only when target names a section). A file that is not a regular file,
// is larger than CONFIG_MOST_BYTES, is writable by others than its owner, or whose owner is
// neither the user nor root is not read: an error, as for a bad line.
bool apply_config_file(const std::string &path, const std::string &target, Options &options,
                       std::string &error);

// The options of a run: the configuration file's settings (not with --no-config, nor for
// --help, --version and --list), then the command line over them. True when both make sense;
// false with a one-line message in error.
bool load_options(int argc, const char *const *argv, Options &out, std::string &error);
