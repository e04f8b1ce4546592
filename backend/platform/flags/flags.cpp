/*
 * Registers flags by name and applies a command line to the variables they point at. String() and
 * Bool() write the default into the target at once and keep its text in flags_, which Usage()
 * prints and Parse() searches. Parse() stores values as it goes, left to right, so flags ahead of
 * a malformed one keep their new values when it returns an error. The targets are borrowed
 * pointers and must outlive later calls to Parse().
 */
#include "platform/flags/flags.hpp"

#include <algorithm>
#include <optional>

#include "platform/text/text.hpp"

namespace pellor::flags {

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The back-quoted word of a usage text names the flag's argument; the quotes are dropped.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, std::string type_word) {
  // With the last word of "listen address" in back quotes, the result is the pair "address" and
  // "listen address". A lone back quote leaves the text whole and falls back to type_word.
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::move(type_word), usage};
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_(std::move(program_name)) {}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string usage,
                     bool hide_default) {
  *target = default_value;
  Flag f;
  f.name = std::move(name);
  f.str = target;
  f.default_text = std::move(default_value);
  f.usage = std::move(usage);
  f.hide_default = hide_default;
  // A name registered again replaces the earlier definition.
  std::erase_if(flags_, [&](const Flag& g) { return g.name == f.name; });
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  Flag f;
  f.name = std::move(name);
  f.is_bool = true;
  f.boolean = target;
  f.default_text = default_value ? "true" : "false";
  f.usage = std::move(usage);
  std::erase_if(flags_, [&](const Flag& g) { return g.name == f.name; });
  flags_.push_back(std::move(f));
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(&f);
  // Names are unique, as registering one drops its predecessor, so the order is fully determined.
  // Sorting pointers leaves flags_ itself in order of registration.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A bool has an empty type word, so nothing follows its name unless the usage quotes a word. "
    // -v" is then 4 characters and takes a tab, while "  -on" is 5 and moves its text to the next
    // line.
    auto [word, usage] = UnquoteUsage(f->usage, f->is_bool ? "" : "string");
    if (!word.empty()) line += " " + word;
    // A one-letter flag without an argument word keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    const bool is_zero = f->is_bool ? f->default_text == "false" : f->default_text.empty();
    if (!is_zero && !f->hide_default) {
      line += " (default " + (f->is_bool ? f->default_text : text::Quote(f->default_text)) + ")";
    }
    out += line;
    out.push_back('\n');
  }
  return out;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* diagnostics) {
  // Cleared first, so Args() is empty after kHelp or kError; it is filled just before kOk is
  // returned.
  rest_.clear();
  std::string discard;
  std::string& diag = diagnostics != nullptr ? *diagnostics : discard;
  diag.clear();
  auto fail = [&](std::string message) {
    diag = std::move(message) + "\n" + Usage();
    return Outcome::kError;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or an empty argument is too short to be a flag: it ends parsing and stays in
    // Args(), unlike "--".
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    bool has_value = false;
    std::string value;
    // Splits at the first '=': "addr=a=b" gives the name "addr" and the value "a=b", copied out
    // before resize() cuts the name. "root=" counts as having a value, the empty one, so the next
    // argument is not taken.
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Reached after the search fails, so a registered flag called help or h wins over the
      // built-in one.
      if (name == "help" || name == "h") {
        diag = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }

    if (it->is_bool) {
      // A bool flag never takes the next argument: "-v false" leaves "false" positional.
      if (has_value) {
        const auto b = ParseBool(value);
        if (!b) return fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error");
        *it->boolean = *b;
      } else {
        *it->boolean = true;
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];  // taken even when it starts with '-'
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *it->str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace pellor::flags
