// The Windows command-line rules by which OPEN splits PARAM into arguments.
#include "platform/posix_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

Args split(const std::string &line) {
  char storage[2 * 300];
  char *argv[200];
  int count = ombrix::splitCommandLine(line.c_str(), storage, sizeof storage, argv, 199);
  if (count < 0) return {"<too long>"};
  EXPECT_EQ(argv[count], nullptr);
  return Args(argv, argv + count);
}

struct Case {
  const char *line;
  Args args;
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"  a  b\tc ", {"a", "b", "c"}}, // spaces and tabs separate
      {"\"b c\" d", {"b c", "d"}},     // quotes group
      {"a\"b c\"d e", {"ab cd", "e"}}, // ... inside a word too
      {"\"\"", {""}},                  // an empty argument
      {"a \"\" b", {"a", "", "b"}},
      {"\"unclosed arg", {"unclosed arg"}}, // the line's end closes a quote
      {"\"a \"\"b\"\" c\"", {"a \"b\" c"}}, // "" inside quotes: one quote
      {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},  // backslashes not before a quote stay
      {"a\\\"b", {"a\"b"}},                 // 1 backslash + quote: literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},         // 2 + quote: 1 backslash, quote groups
      {"a\\\\\\\"b", {"a\\\"b"}},           // 3 + quote: 1 backslash, literal quote
      {"\"C:\\Program Files\\\\\" x", {"C:\\Program Files\\", "x"}},
      {"; $(rm -rf x) | y && `z` >f", {";", "$(rm", "-rf", "x)", "|", "y", "&&", "`z`", ">f"}},
      {"'single quotes' group nothing", {"'single", "quotes'", "group", "nothing"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(split(c.line), c.args) << "line: " << c.line;
}

TEST(SplitCommandLine, RefusesWhatDoesNotFit) {
  char storage[8];
  char *argv[3];
  EXPECT_EQ(ombrix::splitCommandLine("a b", storage, sizeof storage, argv, 2), 2);
  EXPECT_EQ(ombrix::splitCommandLine("a b c", storage, sizeof storage, argv, 2), -1);
  EXPECT_EQ(ombrix::splitCommandLine("abcdefgh", storage, sizeof storage, argv, 2), -1);
  EXPECT_EQ(ombrix::splitCommandLine("abcdefg", storage, sizeof storage, argv, 2), 1);
}

} // namespace
