/*
 * Checks flag parsing through a table of argument lists, then the handling of the help names and
 * the listing. parseWith() builds a fresh set with one text and one integer flag for each row, so
 * no row sees values left by another. The last two tests build their own sets, one to parse twice
 * and the other to compare the listing byte for byte.
 */
#include "platform/text/flags.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

using Kind = FlagOutcome::Kind;

// Holds copies of the values, because the pointers from the add functions end with the set that
// parseWith() destroys on return.
struct Parsed {
  FlagOutcome outcome;
  std::string text;
  int64_t number;
  std::vector<std::string> remaining;
};

Parsed parseWith(std::vector<std::string> args) {
  FlagSet flags("prog");
  // No row passes "dflt" or 7 as an argument, so an untouched flag can be told from one that was
  // set.
  auto* text = flags.addString("text", "dflt", "");
  auto* number = flags.addInt("n", 7, "");
  FlagOutcome outcome = flags.parse(args);
  return {outcome, *text, *number, flags.remaining()};
}

}  // namespace

TEST(Flags, Parse) {
  // A row leaves out trailing fields to expect the defaults: the one for "-text=" wants an empty
  // text, but still 7 and nothing remaining.
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string message;
    std::string text = "dflt";
    int64_t number = 7;
    std::vector<std::string> remaining = {};
  } cases[] = {
      {{}, Kind::Ok, ""},
      {{"-text", "a", "--n", "5"}, Kind::Ok, "", "a", 5},
      {{"-text=a=b", "--n=-5"}, Kind::Ok, "", "a=b", -5},
      {{"-text="}, Kind::Ok, "", ""},
      {{"-text", "-n"}, Kind::Ok, "", "-n"},  // the next argument is the value, dash or not
      {{"-n=1", "-n=2"}, Kind::Ok, "", "dflt", 2},
      {{"-n", "0x10", "x", "-text", "a"}, Kind::Ok, "", "dflt", 16, {"x", "-text", "a"}},
      {{"--", "-text", "a"}, Kind::Ok, "", "dflt", 7, {"-text", "a"}},
      {{"-", "-text", "a"}, Kind::Ok, "", "dflt", 7, {"-", "-text", "a"}},
      {{"-n=0o17"}, Kind::Ok, "", "dflt", 15},
      {{"-n=017"}, Kind::Ok, "", "dflt", 15},
      {{"-n=-0b11"}, Kind::Ok, "", "dflt", -3},
      {{"-n=1_000"}, Kind::Ok, "", "dflt", 1000},
      {{"-n=-9223372036854775808"}, Kind::Ok, "", "dflt", INT64_MIN},
      {{"-x"}, Kind::Error, "flag provided but not defined: -x"},
      {{"--x=1"}, Kind::Error, "flag provided but not defined: -x"},
      {{"-text"}, Kind::Error, "flag needs an argument: -text"},
      {{"-n"}, Kind::Error, "flag needs an argument: -n"},
      {{"-n", "abc"}, Kind::Error, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, Kind::Error, R"(invalid value "" for flag -n: parse error)"},
      {{"-n=1.5"}, Kind::Error, R"(invalid value "1.5" for flag -n: parse error)"},
      {{"-n=\t\xff"}, Kind::Error, R"(invalid value "\t\xff" for flag -n: parse error)"},
      {{"-n=9223372036854775808"}, Kind::Error, R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"---text=a"}, Kind::Error, "bad flag syntax: ---text=a"},
      {{"---"}, Kind::Error, "bad flag syntax: ---"},
      {{"-=x"}, Kind::Error, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::Error, "bad flag syntax: --=x"},
      {{"-text", "a", "-x", "-text", "b"}, Kind::Error, "flag provided but not defined: -x", "a"},  // stops there
      {{"-h"}, Kind::Help, ""},
      {{"-help"}, Kind::Help, ""},
      {{"--h"}, Kind::Help, ""},
      {{"--help=1"}, Kind::Help, ""},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Parsed got = parseWith(c.args);
    EXPECT_EQ(got.outcome.kind, c.kind) << label;
    EXPECT_EQ(got.outcome.message, c.message) << label;
    EXPECT_EQ(got.text, c.text) << label;
    // After an error the number and the remaining arguments are not compared. The text is, so the
    // row with "-x" between two "-text" flags shows that the first was applied and the second not
    // reached.
    if (c.kind != Kind::Error) {
      EXPECT_EQ(got.number, c.number) << label;
      EXPECT_EQ(got.remaining, c.remaining) << label;
    }
  }
}

TEST(Flags, DefinedHelpIsAnOrdinaryFlag) {
  FlagSet flags("prog");
  auto* help = flags.addString("help", "", "");
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-help", "x"}).kind, Kind::Ok);
  EXPECT_EQ(*help, "x");
  // The same set is parsed again: "h" is still undefined, so defining "help" does not take its
  // meaning away.
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-h"}).kind, Kind::Help);
}

TEST(Flags, Usage) {
  FlagSet flags("./bin/prog");
  flags.addString("zeta", "", "");
  flags.addInt("count", 3, "how many\ntimes");
  flags.addString("file", "a \"b\"", "read `path` now");
  flags.addInt("level", 0, "");
  // The empty pair of back quotes gives an empty value name, so the line is just four characters
  // long and the description follows on it after a tab.
  flags.addString("q", "", "quiet ``mode");
  EXPECT_EQ(flags.usage(),
            "Usage of ./bin/prog:\n"
            "  -count int\n"
            "    \thow many\n"
            "    \ttimes (default 3)\n"
            "  -file path\n"
            "    \tread path now (default \"a \\\"b\\\"\")\n"
            "  -level int\n"
            "    \t\n"
            "  -q\tquiet mode\n"
            "  -zeta string\n"
            "    \t\n");
  EXPECT_EQ(FlagSet("").usage(), "Usage:\n");
}
