/*
 * Matches a command line against a tree of commands, flags and positionals, and renders the help
 * and error texts. Parse walks the arguments with a Matcher, which decodes each value at once and
 * remembers it; then it runs hooks, resets the targets, applies environment and defaults, and
 * decodes the remembered values again so that the command line wins. Values reach the program
 * through the decode callbacks, while the Outcome carries only an exit or the path of the chosen
 * command. Parse does not derive environment names itself, so AssignEnvVars has to run before it.
 */
#include "cli/cli_parser.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace agent::cli {

using common::Error;

namespace {

constexpr std::size_t kWidth = 80;
// Limits where the help text starts, so that one long flag does not squeeze the text of all the
// others.
constexpr std::size_t kMaxHelpColumn = 32;

// Has no decode callback: Parse recognises this flag by its name, and the environment and defaults
// pass skips it.
Flag MakeHelpFlag() {
  Flag f;
  f.name = "help";
  f.short_name = 'h';
  f.kind = FlagKind::kSwitch;
  f.help = "Show context-sensitive help.";
  return f;
}

// Replaces "${name}" with its variable. An unknown name or an unclosed "${" stays as written, and
// inserted values are not scanned again.
std::string Interpolate(const std::string& text, const std::map<std::string, std::string>& vars) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "${") == 0) {
      const auto end = text.find('}', i + 2);
      if (end != std::string::npos) {
        auto it = vars.find(text.substr(i + 2, end - i - 2));
        if (it != vars.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
      }
    }
    // Only one character is copied before looking again, so a known variable inside a failed match
    // is still found: with b=1, "${a${b}" becomes "${a1".
    out += text[i++];
  }
  return out;
}

// Word-wraps `text` to kWidth columns; every line starts with `indent` spaces except the first,
// which continues a line already `first_column` wide.
std::string Wrap(std::string_view text, std::size_t indent, std::size_t first_column) {
  std::string out;
  std::size_t column = first_column;
  bool line_empty = true;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    // find returns npos for the last word, and min turns that into the end of the text.
    const auto end = std::min(text.find(' ', i), text.size());
    const auto word = text.substr(i, end - i);
    i = end;
    if (word.empty()) break;
    // The 1 is the blank before the word: at column 70 a word of 9 still fits in 80, one of 10
    // goes to the next line. A word wider than the line is not split, and the line_empty test
    // avoids a useless break before it.
    if (!line_empty && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out;
}

std::string FlagLeft(const Flag& f, const std::map<std::string, std::string>& vars) {
  // Six spaces take the place of "  -x, ", so long names line up whether or not there is a short
  // one.
  std::string left =
      f.short_name ? fmt::format("  -{}, --{}", f.short_name, f.name) : fmt::format("      --{}", f.name);
  if (f.kind == FlagKind::kValue) {
    if (f.default_value) {
      left += fmt::format("=\"{}\"", Interpolate(*f.default_value, vars));
    } else {
      left += "=" + (f.placeholder.empty() ? std::string("STRING") : f.placeholder);
    }
  }
  return left;
}

std::string FlagRight(const Flag& f, const std::map<std::string, std::string>& vars) {
  std::vector<std::string> notes;
  // Only a kBool default is noted here, since FlagLeft already shows the default of a kValue flag.
  // The notes end up as "(default: false; $APP_DEBUG)".
  if (f.kind == FlagKind::kBool && f.default_value) notes.push_back("default: " + Interpolate(*f.default_value, vars));
  for (const auto& e : f.env) notes.push_back("$" + e);
  std::string right = f.help;
  for (std::size_t i = 0; i < notes.size(); ++i) right += (i == 0 ? " (" : "; ") + notes[i];
  if (!notes.empty()) right += ")";
  return right;
}

// Lays out two columns, the second starting 4 past the widest left cell but no further than
// kMaxHelpColumn.
std::string Rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t widest = 0;
  for (const auto& [left, right] : rows) {
    if (!left.empty()) widest = std::max(widest, left.size());
  }
  const std::size_t column = std::min(widest + 4, kMaxHelpColumn);
  std::string out;
  for (const auto& [left, right] : rows) {
    if (left.empty()) {  // group separator
      out += "\n";
      continue;
    }
    out += left;
    // At least two blanks must separate the cells. With the column at 32, a left cell of 30 keeps
    // its help on the same line and one of 31 moves it to the next.
    if (left.size() + 2 > column) {
      out += "\n" + std::string(column, ' ');
    } else {
      out += std::string(column - left.size(), ' ');
    }
    out += Wrap(right, column, column) + "\n";
  }
  return out;
}

std::string UsageSuffix(const Command& c) {
  std::string s;
  for (const auto& p : c.positionals)
    s += p.required ? fmt::format(" <{}>", p.placeholder) : fmt::format(" [<{}>]", p.placeholder);
  if (!c.commands.empty()) s += " <command>";
  return s + " [flags]";
}

// The path starts at the root and points into `app`, which must outlive it. A name that is not
// found is skipped, and the next one is looked up in the same command.
std::vector<const Command*> ResolvePath(const App& app, const std::vector<std::string>& names) {
  std::vector<const Command*> path{&app.root};
  for (const auto& n : names) {
    for (const auto& c : path.back()->commands) {
      if (c.name == n) {
        path.push_back(&c);
        break;
      }
    }
  }
  return path;
}

std::string HelpFor(const App& app, const std::vector<const Command*>& path) {
  const Command& cmd = *path.back();
  std::string usage = app.name;
  for (std::size_t i = 1; i < path.size(); ++i) usage += " " + path[i]->name;
  std::string out = fmt::format("Usage: {}{}\n\n", usage, UsageSuffix(cmd));
  // The root is described by the application's description; other commands use their own help.
  const std::string& about = path.size() == 1 ? app.description : cmd.help;
  if (!about.empty()) out += Wrap(about, 0, 0) + "\n\n";

  if (!cmd.positionals.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(cmd.positionals.size());
    for (const auto& p : cmd.positionals) rows.emplace_back(fmt::format("  <{}>", p.placeholder), p.help);
    out += "Arguments:\n" + Rows(rows) + "\n";
  }

  std::vector<std::pair<std::string, std::string>> rows;
  // Flags of the parent commands are listed too, root first, because they are accepted after a
  // subcommand as well.
  for (const auto* level : path) {
    bool any = false;
    for (const auto& f : level->flags) {
      if (f.hidden) continue;
      // The separator is added only before a visible flag, so a level whose flags are all hidden
      // leaves no gap.
      if (!any && !rows.empty()) rows.emplace_back("", "");
      any = true;
      rows.emplace_back(FlagLeft(f, app.vars), FlagRight(f, app.vars));
    }
  }
  if (!rows.empty()) out += "Flags:\n" + Rows(rows);

  if (!cmd.commands.empty()) {
    out += "\nCommands:\n";
    for (std::size_t i = 0; i < cmd.commands.size(); ++i) {
      const auto& sub = cmd.commands[i];
      if (i > 0) out += "\n";
      out += fmt::format("  {}{}\n", sub.name, UsageSuffix(sub));
      out += "    " + Wrap(sub.help, 4, 4) + "\n";
    }
    out += fmt::format("\nRun \"{} <command> --help\" for more information on a command.\n", usage);
  }
  return out;
}

enum class CharClass { kLower, kUpper, kDigit, kOther };

// Takes an unsigned char because the <cctype> functions are undefined for negative values other
// than EOF.
CharClass Classify(unsigned char c) {
  if (std::islower(c)) return CharClass::kLower;
  if (std::isupper(c)) return CharClass::kUpper;
  if (std::isdigit(c)) return CharClass::kDigit;
  return CharClass::kOther;
}

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A lone "-" opts the flag out, and names already listed are kept. Run this once per App: a second
// run would find the opted-out list empty and derive a name for it. The command's name is not part
// of the variable, so flags of the same name in different commands share one.
void AssignEnvVarsIn(Command& c, std::string_view prefix) {
  for (auto& f : c.flags) {
    if (f.name == "help") continue;
    if (f.env.size() == 1 && f.env[0] == "-") {
      f.env.clear();
      continue;
    }
    if (!f.env.empty()) continue;
    f.env.push_back(EnvVarName(prefix, f.name));
  }
  for (auto& sub : c.commands) AssignEnvVarsIn(sub, prefix);
}

// The parse state: where matching stands and what the command line gave.
struct Matcher {
  App& app;
  // Root first, current command last. These and the pointers below lead into the App's vectors,
  // which must not grow or shrink while a Matcher is in use.
  std::vector<Command*> path;
  std::vector<std::pair<Flag*, std::string>> given;  // command-line flag values, in order
  std::vector<std::pair<Positional*, std::string>> given_positionals;
  // Index into the positionals of the current command; it restarts at 0 when a subcommand is
  // entered.
  std::size_t next_positional = 0;

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < path.size(); ++i) names.push_back(path[i]->name);
    return names;
  }

  // Shows the help of the command reached so far, so an error after a subcommand comes with that
  // subcommand's usage.
  Outcome Fail(std::string_view message) const {
    std::vector<const Command*> p(path.begin(), path.end());
    return Outcome{Exit{1, HelpFor(app, p) + "\n", FormatError(app.name, message)}, {}};
  }

  Flag* FindLong(std::string_view name) {
    // Searches from the current command back to the root, so a subcommand's flag hides one of the
    // same name above it. A subcommand's flag is unknown until its command has been named.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      for (auto& f : (*it)->flags) {
        if (f.name == name) return &f;
      }
    }
    return nullptr;
  }

  Flag* FindShort(char c) {
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      for (auto& f : (*it)->flags) {
        if (f.short_name == c) return &f;
      }
    }
    return nullptr;
  }

  // Decodes a command-line value at once; returns the error text, if any.
  std::optional<std::string> Give(Flag& f, std::string value) {
    // Decoding here reports a bad value before any hook runs. The text is kept because the reset
    // in Parse discards this result and the value has to be decoded again.
    if (f.decode) {
      if (auto e = f.decode(value)) return fmt::format("--{}: {}", f.name, e.Message());
    }
    given.emplace_back(&f, std::move(value));
    return std::nullopt;
  }
};

// Covers the whole tree, including commands that were not chosen.
void ResetAll(Command& c) {
  for (auto& f : c.flags) {
    if (f.reset) f.reset();
  }
  for (auto& p : c.positionals) {
    if (p.reset) p.reset();
  }
  for (auto& sub : c.commands) ResetAll(sub);
}

// Environment (first set variable, empty included), else default; the first failure is returned.
std::optional<std::string> ApplyEnvAndDefaults(Command& c, const Env& env,
                                               const std::map<std::string, std::string>& vars) {
  for (auto& f : c.flags) {
    if (!f.decode) continue;
    bool applied = false;
    for (const auto& name : f.env) {
      auto it = env.find(name);
      if (it == env.end()) continue;
      applied = true;
      if (auto e = f.decode(it->second)) {
        return fmt::format("--{}: {} (from envar {}={})", f.name, e.Message(), name, common::Quote(it->second));
      }
      break;
    }
    if (!applied && f.default_value) {
      // Variables are replaced in defaults only; a value from the environment is decoded as it
      // stands.
      if (auto e = f.decode(Interpolate(*f.default_value, vars))) return fmt::format("--{}: {}", f.name, e.Message());
    }
  }
  // Commands that were not chosen are visited too, so a bad environment value for one of them also
  // fails the parse.
  for (auto& sub : c.commands) {
    if (auto err = ApplyEnvAndDefaults(sub, env, vars)) return err;
  }
  return std::nullopt;
}

}  // namespace

// Splits the flag name into words where the character class changes and joins them to the prefix
// in upper case. With prefix "APP", "dns-nameserver" becomes "APP_DNS_NAMESERVER", and "ipv4"
// becomes "APP_IPV_4" because digits form a word of their own.
std::string EnvVarName(std::string_view prefix, std::string_view flag_name) {
  std::string name(flag_name);
  std::replace(name.begin(), name.end(), '-', '_');
  std::replace(name.begin(), name.end(), '.', '_');

  std::vector<std::string> runs;
  std::optional<CharClass> last;
  for (unsigned char c : name) {
    const auto cls = Classify(c);
    if (!last || *last != cls) runs.emplace_back();
    runs.back().push_back(static_cast<char>(c));
    last = cls;
  }
  // "HTTPServer" -> "HTTP", "Server": the last upper-case letter starts the lower-case word.
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    if (!runs[i].empty() && std::isupper(static_cast<unsigned char>(runs[i][0])) && !runs[i + 1].empty() &&
        std::islower(static_cast<unsigned char>(runs[i + 1][0]))) {
      // A single capital leaves its run empty: "logLevel" splits into "log", "L", "evel" and
      // becomes "log", "", "Level". The loop below drops the empty run.
      runs[i + 1].insert(runs[i + 1].begin(), runs[i].back());
      runs[i].pop_back();
    }
  }
  std::vector<std::string> words{std::string(prefix)};
  for (auto& r : runs) {
    if (r == "_" || r.empty() || IsBlank(r)) continue;
    words.push_back(std::move(r));
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += "_";
    out += words[i];
  }
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

void AssignEnvVars(App& app) {
  AssignEnvVarsIn(app.root, app.env_prefix);
}

// Case does not matter, but empty text is an error, so a variable that is set to nothing does not
// count as false when decoded with this.
common::Result<bool> ParseBool(std::string_view text) {
  const std::string lower = common::AsciiLower(text);
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return common::Fail(Error::New(fmt::format(
      "bool value must be one of \"true\", \"1\", \"yes\", \"false\", \"0\", \"no\" but got {}", common::Quote(text))));
}

std::string FormatError(std::string_view app_name, std::string_view message) {
  const std::string prefix = fmt::format("{}: error: ", app_name);
  std::string out = prefix;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const auto end = message.find('\n', start);
    const auto line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Further lines are indented by the width of the prefix: "app: error: " is 12 characters, so
    // they start with 12 blanks.
    if (!first) out += std::string(prefix.size(), ' ');
    out += line;
    out += "\n";
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Does not add the help flag itself; "--help" is listed once Parse has put it into the root or the
// application declares it.
std::string Help(const App& app, const std::vector<std::string>& command_path) {
  return HelpFor(app, ResolvePath(app, command_path));
}

Outcome Parse(App& app, const std::vector<std::string>& args, const Env& env) {
  // Parsing the same App again must not add a second help flag. The insertion comes before the
  // Matcher because it moves the root's flags, which would leave pointers to them dangling.
  if (app.root.flags.empty() || app.root.flags.front().name != "help") {
    app.root.flags.insert(app.root.flags.begin(), MakeHelpFlag());
  }
  Matcher m{app, {&app.root}, {}, {}, 0};

  // 1. Match the command line, decoding values as they come.
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is swallowed; a later one is an ordinary argument.
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && a.starts_with("--")) {
      // Splits at the first "=", so "--set=a=b" gives the name "set" and the value "a=b".
      const auto eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      Flag* f = m.FindLong(name);
      if (f == nullptr) return m.Fail(fmt::format("unknown flag --{}", name));
      std::optional<std::string> value;
      // An empty optional means that there was no "=", which differs from the empty value of
      // "--name=".
      if (eq != std::string::npos) value = a.substr(eq + 1);
      if (f->kind == FlagKind::kSwitch) {
        if (value) return m.Fail(fmt::format("--{}: unexpected value {}", f->name, common::Quote(*value)));
        value = "true";
      } else if (f->kind == FlagKind::kBool) {
        // A kBool flag does not take the next argument: "--debug false" sets it to true and leaves
        // "false" as an argument of its own, so turning it off needs "--debug=false".
        if (!value) value = "true";
      } else if (!value) {
        const std::string expected = f->placeholder.empty() ? "string" : f->placeholder;
        if (i + 1 >= args.size()) return m.Fail(fmt::format("--{}: expected {} value but got EOL", f->name, expected));
        const std::string& next = args[i + 1];
        // A lone "-" is accepted as a value. Anything longer that starts with a dash is taken for
        // a flag, so a value such as "-5" has to be written "--name=-5".
        if (next.size() > 1 && next[0] == '-') {
          return m.Fail(
              fmt::format("--{}: expected {} value but got {} (flag)", f->name, expected, common::Quote(next)));
        }
        value = next;
        ++i;
      }
      if (auto err = m.Give(*f, *value)) return m.Fail(*err);
      continue;
    }
    if (!only_positionals && a.size() > 1 && a[0] == '-') {
      // Short flags can be grouped. In "-vp80", with v a switch and p taking a value, v is set
      // first and the rest, "80", goes to p, which ends the group.
      for (std::size_t k = 1; k < a.size(); ++k) {
        Flag* f = m.FindShort(a[k]);
        if (f == nullptr) return m.Fail(fmt::format("unknown flag -{}", a[k]));
        if (f->kind == FlagKind::kValue) {
          std::string value = a.substr(k + 1);
          if (value.empty()) {
            if (i + 1 >= args.size()) return m.Fail(fmt::format("-{}: expected value but got EOL", a[k]));
            // Unlike the long form, this takes the next argument even when it starts with a dash.
            value = args[++i];
          }
          if (auto err = m.Give(*f, value)) return m.Fail(*err);
          break;
        }
        if (auto err = m.Give(*f, "true")) return m.Fail(*err);
      }
      continue;
    }
    Command* current = m.path.back();
    // Arguments are looked up as subcommands only while the current command has no positionals of
    // its own.
    if (!current->commands.empty() && current->positionals.empty()) {
      auto it = std::find_if(current->commands.begin(), current->commands.end(),
                             [&](const Command& c) { return c.name == a; });
      if (it == current->commands.end()) return m.Fail(fmt::format("unexpected argument {}", a));
      m.path.push_back(&*it);
      m.next_positional = 0;
      continue;
    }
    if (m.next_positional < current->positionals.size()) {
      Positional& p = current->positionals[m.next_positional++];
      // Decoded now to report a bad value early, and again in step 4 after the reset.
      if (p.decode) {
        if (auto e = p.decode(a)) return m.Fail(fmt::format("<{}>: {}", p.placeholder, e.Message()));
      }
      m.given_positionals.emplace_back(&p, a);
      continue;
    }
    return m.Fail(fmt::format("unexpected argument {}", a));
  }

  // 2. Hooks of the flags given, in command-line order; the first that ends the parse wins.
  for (auto& [f, value] : m.given) {
    // The help is for the command finally reached, so "app --help run" describes "run". This comes
    // before the check for missing arguments, so help works on an incomplete line, but an unknown
    // flag or a bad value has already failed in step 1.
    if (f->name == "help") {
      std::vector<const Command*> p(m.path.begin(), m.path.end());
      return Outcome{Exit{0, HelpFor(app, p), ""}, {}};
    }
    if (f->before_reset) {
      // A hook that returns nothing lets the parse go on to the next flag.
      if (auto exit = f->before_reset()) return Outcome{std::move(exit), {}};
    }
  }

  // 3. Every flag of every command: environment, else default, else empty.
  ResetAll(app.root);
  // Must follow the reset, which clears what step 1 decoded; otherwise values left from step 1
  // would stand beside those applied here.
  if (auto err = ApplyEnvAndDefaults(app.root, env, app.vars)) return m.Fail(*err);

  // 4. The command line over that.
  for (auto& [f, value] : m.given) {
    // Values are decoded in the order given, so for a repeated flag the last one is decoded last.
    if (f->decode) {
      if (auto e = f->decode(value)) return m.Fail(fmt::format("--{}: {}", f->name, e.Message()));
    }
  }
  for (auto& [p, value] : m.given_positionals) {
    if (p->decode) {
      if (auto e = p->decode(value)) return m.Fail(fmt::format("<{}>: {}", p->placeholder, e.Message()));
    }
  }

  // 5. A command and its required arguments must be there.
  const Command* last = m.path.back();
  // The line stopped at a command that still expects a subcommand, so the possible names are
  // listed.
  if (!last->commands.empty()) {
    std::string names;
    for (const auto& c : last->commands) names += (names.empty() ? "" : ", ") + common::Quote(c.name);
    return m.Fail(fmt::format("expected one of {}", names));
  }
  // next_positional is also the number already given: with one of three present, indexes 1 and 2
  // are checked and the first required one is reported.
  for (std::size_t k = m.next_positional; k < last->positionals.size(); ++k) {
    if (last->positionals[k].required)
      return m.Fail(fmt::format("expected \"<{}>\"", last->positionals[k].placeholder));
  }
  // The root is left out of the names, so an application without subcommands gets an empty path.
  return Outcome{std::nullopt, m.Names()};
}

}  // namespace agent::cli
