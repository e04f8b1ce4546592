/*
 * Pins down the exact usage listing, the argument forms the parser accepts and the diagnostics it
 * gives for the rest. A Fixture registers seven flags whose targets are its own members, and both
 * parse tables build a fresh one per case so that no value carries over. kUsage is the listing for
 * that set, and the failure cases compare against it too, so a changed flag in Fixture needs the
 * same change there.
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>

namespace pellor::flags {
namespace {

// fs keeps pointers to the members beside it, so a copied Fixture would still write into the first
// one; the tests build each in place.
struct Fixture {
  std::string addr, root, name, secret;
  bool v = false, debug = false, on = false;
  FlagSet fs{"svc"};

  Fixture() {
    fs.String("addr", &addr, ":8080", "listen `address`");
    fs.String("root", &root, "", "static root");
    fs.String("n", &name, "", "name");
    fs.String("secret", &secret, "hunter2", "client secret", /*hide_default=*/true);
    fs.Bool("v", &v, false, "verbose");
    fs.Bool("debug", &debug, false, "debug mode\nsecond line");
    fs.Bool("on", &on, true, "default on");
  }
};

// Shows which defaults are left out: the empty ones of n and root, the false ones of v and debug,
// and the hidden one of secret.
constexpr std::string_view kUsage =
    "Usage of svc:\n"
    "  -addr address\n"
    "    \tlisten address (default \":8080\")\n"
    "  -debug\n"
    "    \tdebug mode\n"
    "    \tsecond line\n"
    "  -n string\n"
    "    \tname\n"
    "  -on\n"
    "    \tdefault on (default true)\n"
    "  -root string\n"
    "    \tstatic root\n"
    "  -secret string\n"
    "    \tclient secret\n"
    "  -v\tverbose\n";

TEST(Usage, LayoutSortedByName) {
  Fixture f;
  EXPECT_EQ(f.fs.Usage(), kUsage);

  FlagSet anon("");
  std::string s;
  // The default holds quotes, a line break and a byte that is not valid UTF-8; the listing must
  // show them all escaped.
  anon.String("q", &s, "a \"b\"\n\xff", "quoted default");
  EXPECT_EQ(anon.Usage(), "Usage:\n  -q string\n    \tquoted default (default \"a \\\"b\\\"\\n\\xff\")\n");
}

TEST(Parse, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, root, name;
    bool v, debug, on;
    std::vector<std::string> rest;
  };
  // In the second row parsing stops at "a", so "-n" and "3" stay in the rest and name keeps its
  // empty default.
  const Case kCases[] = {
      {{}, ":8080", "", "", false, false, true, {}},
      {{"-addr", "x:1", "--root=/tmp", "-v", "a", "-n", "3"}, "x:1", "/tmp", "", true, false, true, {"a", "-n", "3"}},
      {{"--addr=:9", "--", "-v"}, ":9", "", "", false, false, true, {"-v"}},
      {{"-n", "-5"}, ":8080", "", "-5", false, false, true, {}},  // the next argument even with a dash
      {{"-root="}, ":8080", "", "", false, false, true, {}},
      {{"-addr=a=b"}, "a=b", "", "", false, false, true, {}},
      {{"-v", "false"}, ":8080", "", "", true, false, true, {"false"}},
      {{"-on=false", "-debug=T"}, ":8080", "", "", false, true, false, {}},
      {{"-on=0", "--v=1"}, ":8080", "", "", true, false, false, {}},
      {{"-n", "a", "-n", "b"}, ":8080", "", "b", false, false, true, {}},  // the last one wins
      {{"-", "-v"}, ":8080", "", "", false, false, true, {"-", "-v"}},
      {{"pos", "-v"}, ":8080", "", "", false, false, true, {"pos", "-v"}},
  };
  for (const auto& c : kCases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    Fixture f;
    // Starts non-empty to show that Parse() clears the diagnostics on success as well.
    std::string diag = "stale";
    ASSERT_EQ(f.fs.Parse(c.args, &diag), Outcome::kOk) << diag;
    EXPECT_EQ(diag, "");
    EXPECT_EQ(f.addr, c.addr);
    EXPECT_EQ(f.root, c.root);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.v, c.v);
    EXPECT_EQ(f.debug, c.debug);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(Parse, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
    std::string_view line;  // the error line before the usage; empty for help
  };
  const Case kCases[] = {
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, Outcome::kError, "flag provided but not defined: -x"},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
      {{"-addr"}, Outcome::kError, "flag needs an argument: -addr"},
      {{"-v=maybe"}, Outcome::kError, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, Outcome::kError, "invalid boolean value \"\" for -v: parse error"},
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-v", "-help", "-x"}, Outcome::kHelp, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    Fixture f;
    std::string diag;
    EXPECT_EQ(f.fs.Parse(c.args, &diag), c.want);
    if (c.line.empty()) {
      // Holds even where -v is set before -help, because the listing prints registered defaults,
      // not current values.
      EXPECT_EQ(diag, kUsage);
    } else {
      EXPECT_EQ(diag, std::string(c.line) + "\n" + std::string(kUsage));
    }
  }

  // A defined "help" flag is an ordinary flag.
  FlagSet fs("p");
  bool help = false;
  fs.Bool("help", &help, false, "show help");
  // A null diagnostics pointer is allowed: the text goes to a local string that is thrown away.
  EXPECT_EQ(fs.Parse({"-help"}, nullptr), Outcome::kOk);
  EXPECT_TRUE(help);
  // Just the long name was registered, so -h still reaches the built-in help.
  EXPECT_EQ(fs.Parse({"-h"}, nullptr), Outcome::kHelp);
}

}  // namespace
}  // namespace pellor::flags
