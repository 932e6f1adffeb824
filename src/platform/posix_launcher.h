// The POSIX program launcher that the Linux desktops share for OPEN: a
// program started directly (never through a shell), its PARAM split by the
// Windows command-line rules, detached; anything else handed to xdg-open.
#pragma once

#include <cstddef>

namespace ombrix {

// ShellExecuteA "OPEN" on POSIX: `file` is an executable (a path, or a name
// looked up on PATH) started with `parameters` split into its arguments, in
// `directory` (empty: the current one; one that does not exist starts
// nothing); any other file is opened with xdg-open. Does not wait for the
// program; its standard streams are /dev/null and it inherits no other
// descriptor. Other verbs do nothing.
void launchProgram(const char *verb, const char *file, const char *parameters,
                   const char *directory);

// The absolute path of `name` (a path, or a name looked up on PATH) in
// `path`, if it is an executable file.
bool findProgram(const char *name, char *path, size_t size);

// Splits `line` into arguments as a Windows program's C runtime does: blanks
// (space, tab) separate; double quotes group and are removed; inside quotes
// `""` is one quote; 2n backslashes before a quote are n backslashes and the
// quote acts, 2n+1 are n and a literal quote; other backslashes are kept.
// The arguments go zero-terminated into `storage`, pointers to them into
// `argv` (at most `maxArgs`, then a null). Returns their count, or -1 when
// they do not fit; a storage of twice the line's length always suffices.
int splitCommandLine(const char *line, char *storage, int storageSize, char **argv, int maxArgs);

} // namespace ombrix
