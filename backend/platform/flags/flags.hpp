// Command-line flags in the usual forms: -name value, -name=value, --name value,
// --name=value; bool flags take no separate value. Parsing stops at the first argument
// that is not a flag (or after a lone "--"); that argument and the rest are left in Args().
//
//   flags::FlagSet fs("pellor");
//   std::string addr;
//   fs.String("addr", &addr, "0.0.0.0:8080", "host:port the API listens on");
//   switch (fs.Parse(args, &diagnostics)) { ... }
#pragma once

#include <string>
#include <vector>

namespace pellor::flags {

enum class Outcome {
  kOk,     // flags parsed
  kHelp,   // -h, -help, --h or --help: the usage listing is in the diagnostics (exit 0)
  kError,  // malformed: the error line then the usage listing are in the diagnostics (exit 2)
};

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // Registers a text flag; `*target` receives `default_value` at once. When `hide_default`
  // is set the usage listing never shows the default (secrets).
  void String(std::string name, std::string* target, std::string default_value, std::string usage,
              bool hide_default = false);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  // Parses `args` (without the program name). Error lines read like the usual ones:
  // "flag provided but not defined: -x", "flag needs an argument: -n", "bad flag syntax: ---x",
  // "invalid boolean value \"maybe\" for -v: parse error".
  Outcome Parse(const std::vector<std::string>& args, std::string* diagnostics);

  // "Usage of <program>:" then each flag sorted by name: "  -name string\n    \t<usage> (default "x")\n".
  std::string Usage() const;

  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
    std::string usage;
    bool hide_default = false;
  };
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace pellor::flags
