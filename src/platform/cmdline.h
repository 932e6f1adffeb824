// Windows command-line splitting, so that OPEN's PARAM gives a program the
// same arguments on Linux as on Windows.
#pragma once

namespace ombrix {

// Splits `line` into arguments as a Windows program's C runtime does: blanks
// (space, tab) separate; double quotes group and are removed; inside quotes
// `""` is one quote; 2n backslashes before a quote are n backslashes and the
// quote acts, 2n+1 are n and a literal quote; other backslashes are kept.
// The arguments go zero-terminated into `storage`, pointers to them into
// `argv` (at most `maxArgs`, then a null). Returns their count, or -1 when
// they do not fit; a storage of twice the line's length always suffices.
int splitCommandLine(const char *line, char *storage, int storageSize, char **argv, int maxArgs);

} // namespace ombrix
