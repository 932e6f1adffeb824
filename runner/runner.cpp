// Result codes as the runner shows them, and --trace.
#include "runner.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace runner {

namespace {

// Turns a line's numeric result into an Outcome and into text for messages. The table below
// decides what counts as an error: resultName searches it, and classify and resultLine take its
// empty string to mean "not an error code". A new error code therefore needs a row here, or
// classify won't report it as Failed.
struct CodeName {
  OmbrixResult code;
  const char *name;
};

constexpr CodeName codeNames[] = {
    {RC_UNKNOWN_KEYWORD, "RC_UNKNOWN_KEYWORD"},
    {RC_AMBIGUOUS_KEYWORD, "RC_AMBIGUOUS_KEYWORD"},
    {RC_KEYWORD_WITHOUT_VALUE, "RC_KEYWORD_WITHOUT_VALUE"},
    {RC_VALUE_TOO_LONG, "RC_VALUE_TOO_LONG"},
    {RC_POSITIONAL_MISSING, "RC_POSITIONAL_MISSING"},
    {RC_POSITIONAL_TYPE, "RC_POSITIONAL_TYPE"},
    {RC_DUPLICATE_PARAMETER, "RC_DUPLICATE_PARAMETER"},
    {RC_TARGET_LOST, "RC_TARGET_LOST"},
    {RC_UNKNOWN_COMMAND, "RC_UNKNOWN_COMMAND"},
    {RC_BAD_KEY_NAME, "RC_BAD_KEY_NAME"},
    {RC_BAD_TEXT, "RC_BAD_TEXT"},
    {RC_DISPLAY_LOST, "RC_DISPLAY_LOST"},
    {RC_CANNOT_TYPE, "RC_CANNOT_TYPE"},
};

// The command word as the library reads it: blanks, then letters and digits.
std::string commandWord(const std::string &line) {
  // On an empty or all-blank line this is npos, so the loop is skipped and the word stays empty.
  size_t i = line.find_first_not_of(' ');
  std::string word;
  for (; i < line.size() && std::isalnum(static_cast<unsigned char>(line[i])); ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  return word;
}

} // namespace

const char *resultName(OmbrixResult result) {
  for (const auto &c : codeNames)
    if (c.code == result) return c.name;
  return "";
}

Outcome classify(const std::string &line, OmbrixResult result) {
  // Tested before the command word, since a FIND line can also return an error code, which would
  // otherwise pass for a window.
  if (*resultName(result)) return Outcome::Failed;
  if (commandWord(line) != "FIND") return Outcome::Ok;
  return result == 0 ? Outcome::NoWindow : Outcome::Window;
}

const char *resultMeaning(OmbrixResult result) {
  // Every later line fails the same way: the desktop went with the display.
  return result == RC_DISPLAY_LOST ? "the display was lost: " : "";
}

std::string hex8(OmbrixResult result) {
  char text[16];
  // The cast prints a negative result as its 32-bit pattern: -1 gives 0xFFFFFFFF.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(result));
  return text;
}

std::string resultLine(OmbrixResult result) {
  std::string line = "result " + hex8(result);
  if (*resultName(result)) line += std::string(" ") + resultName(result);
  return line;
}

std::string printable(const std::string &line) {
  std::string shown;
  // Unsigned, so bytes from 128 up pass through unescaped instead of comparing as negative. A
  // newline becomes \x0A.
  for (unsigned char c : std::string_view(line).substr(0, SHOWN_BYTES)) {
    if (c < 32 || c == 127) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (line.size() > SHOWN_BYTES) shown += "... (" + std::to_string(line.size()) + " bytes)";
  return shown;
}

} // namespace runner
