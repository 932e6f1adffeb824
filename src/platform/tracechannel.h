// The Linux debug-output channel: trace text sent as datagrams to a Unix
// socket at a fixed per-user path, where `ombrix-run --watch-trace` may
// listen. Nobody listening costs one stat() per text.
#pragma once

#include <cstddef>

namespace ombrix {

constexpr int TRACE_PATH_SIZE = 108; // sun_path

// The socket's path, in a directory of the user's own with mode 0700:
// $XDG_RUNTIME_DIR/ombrix/ where that directory is the user's and private,
// else /tmp/ombrix-UID/. False (and an empty path) when the directory is
// missing or not private to the user; `create` makes it first if missing.
bool traceChannelPath(char *path, bool create);

// Sends `text` to the listener, if there is one; never blocks, never fails.
void traceChannelSend(const char *text);

} // namespace ombrix
