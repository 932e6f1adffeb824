// Windows command-line splitting (see cmdline.h for the rules).
#include "platform/cmdline.h"

namespace ombrix {

// Walks the line once, copying each argument's characters into one shared storage and pointing
// argv at its start, with quotes and backslashes resolved on the way.
static bool isBlank(char c) { return c == ' ' || c == '\t'; }

int splitCommandLine(const char *line, char *storage, int storageSize, char **argv, int maxArgs) {
  int count = 0, used = 0;
  bool full = false;
  auto put = [&](char c) {
    if (used < storageSize)
      storage[used++] = c;
    else
      full = true;
  };
  const char *p = line;
  for (;;) {
    while (isBlank(*p))
      ++p;
    if (*p == 0) break;
    if (count == maxArgs) return -1;
    argv[count++] = storage + used;
    bool quoted = false;
    while (*p && (quoted || !isBlank(*p))) {
      if (*p == '\\') {
        int n = 0;
        while (*p == '\\')
          ++n, ++p;
        // Three backslashes before a quote write one and the odd one left makes the quote literal;
        // before a letter all three are written.
        for (int i = 0; i < (*p == '"' ? n / 2 : n); ++i)
          put('\\');
        if (*p == '"' && n % 2) put('"'), ++p; // an even count leaves the quote to act
      } else if (*p == '"') {
        if (quoted && p[1] == '"')
          put('"'), ++p;
        else
          quoted = !quoted;
        ++p;
      } else {
        put(*p++);
      }
    }
    put(0);
    // put drops what does not fit and sets full, so one check here covers the whole argument and
    // its terminator.
    if (full) return -1;
  }
  argv[count] = nullptr;
  return count;
}

} // namespace ombrix
