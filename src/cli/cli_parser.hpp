#pragma once

// A small declarative command-line parser: a tree of commands with flags and positional arguments,
// environment variables per flag, interpolated defaults and hooks that run right after matching.
// Everything it needs from the process (arguments, environment) is passed in.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "common/error.hpp"

namespace agent::cli {

using Env = common::EnvMap;

// How the parse ends when the process must stop at once (help, version, credits, parse error).
struct Exit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

enum class FlagKind {
  kSwitch,  // present or not; takes no value
  kBool,    // true when given alone; "=value" and environment values are decoded
  kValue,   // takes a value: "--name=value" or "--name value"
};

struct Flag {
  std::string name;
  char short_name = 0;
  FlagKind kind = FlagKind::kValue;
  std::string help;
  std::optional<std::string> default_value;  // may hold ${var} references
  std::string placeholder;                   // shown for value flags; "STRING" when empty
  bool hidden = false;
  // Environment variables; {"-"} means none, empty means one derived from the name.
  std::vector<std::string> env;
  // Stores a decoded value; an error is reported with "--name: " in front.
  std::function<common::Error(const std::string&)> decode;
  // Resets the stored value to empty before environment and defaults are applied.
  std::function<void()> reset;
  // Runs right after matching when the flag is on the command line; a result ends the parse.
  std::function<std::optional<Exit>()> before_reset;
};

struct Positional {
  std::string placeholder;
  std::string help;
  bool required = true;
  std::function<common::Error(const std::string&)> decode;
  std::function<void()> reset;
};

struct Command {
  std::string name;
  std::string help;
  std::vector<Flag> flags;
  std::vector<Positional> positionals;
  std::vector<Command> commands;
};

struct App {
  std::string name;
  std::string description;
  std::string env_prefix;
  std::map<std::string, std::string> vars;  // for ${var} in defaults
  Command root;
};

struct Outcome {
  std::optional<Exit> exit;          // set: end the process now
  std::vector<std::string> command;  // otherwise: the selected command path
};

// Names every flag's environment variable that has none yet (root first, then each command with its
// own flags before its sub-commands); "help" gets none and {"-"} becomes no variable.
void AssignEnvVars(App& app);

// The variable name for a flag: separators to "_", split into words at character-class changes,
// prefixed, upper-cased ("credentials-file" -> "AGENT_CREDENTIALS_FILE").
std::string EnvVarName(std::string_view prefix, std::string_view flag_name);

// Matches and decodes `args` (without the program path), runs hooks, applies environment values and
// defaults to every flag of every command, re-applies the command line, then checks for a missing
// command or argument. Adds the --help/-h flag to every command.
Outcome Parse(App& app, const std::vector<std::string>& args, const Env& env);

// Help text of a command, given as its path of names below the root.
std::string Help(const App& app, const std::vector<std::string>& command_path);

// "<app>: error: <message>" with continuation lines indented under the message, and a line end.
std::string FormatError(std::string_view app_name, std::string_view message);

// Decoding rule of boolean values: true/1/yes and false/0/no in any letter case.
common::Result<bool> ParseBool(std::string_view text);

}  // namespace agent::cli
