// Dry runs of ombrix-run with simulated windows that are hidden, close or
// lose the keys: what FIND finds, where the keys stop, the runner's message.
#include <gtest/gtest.h>

#include "process.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each case writes a script, dry-runs it against windows whose options hide them, close them or
// take their keys at a simulated time, and checks status, message and log. A required log part
// shows how far the line got, and a forbidden one shows that it went no further.
TEST(TargetRunner, DryRunsShowWhereTheKeysGo) {
  // Each step pauses 10 ms. With close=25 the keys a, b and c end at 10, 20 and 30 ms, so d (0x44)
  // is never pressed. With blur=15, SHIFT and a end at 20 ms, so b is not pressed but SHIFT still
  // goes up. A window closed by the line's last key is no failure.
  struct Case {
    const char *name;
    std::string windows, script;
    int status;
    std::string err;      // after the script's name
    std::string logPart;  // in the log
    std::string notInLog; // never in the log
  } cases[] = {
      {"the hidden window is skipped", "--window 'Form!hidden' --window Form", "FIND TITLE(form)\n",
       0, "", "EnumWindows\nGetWindowTextA 0x00001002 \"Form\"\nresult 0x00001002\n",
       "GetWindowTextA 0x00001001"},
      {"the target closes mid-line", "--window 'Form!close=25'",
       "FIND TITLE(form)\nTYPE abcdef\nTYPE never\n", 1,
       ":2: RC_TARGET_LOST (0x0800000B): TYPE abcdef\n",
       "OutputDebugStringA \"43\"\nOutputDebugStringA \"\\n\"\nSleep 10\n"
       "result 0x0800000B RC_TARGET_LOST\n",
       "keybd_event 0x44"},
      {"another program takes the keys", "--window 'Form!blur=15'",
       "FIND TITLE(form)\nTYPE <SHIFT abcdef>\n", 1,
       ":2: RC_TARGET_LOST (0x0800000B): TYPE <SHIFT abcdef>\n",
       "keybd_event 0x41 up\nOutputDebugStringA \"41\"\nOutputDebugStringA \"\\n\"\nSleep 10\n"
       "keybd_event 0x10 up\nresult 0x0800000B RC_TARGET_LOST\n",
       "keybd_event 0x42"},
      {"the line's last Enter closes the target", "--window 'Form!close=15'",
       "FIND TITLE(form)\nTYPE a<ENTER>\n", 0, "",
       "OutputDebugStringA \"pull 0D\"\nOutputDebugStringA \"\\n\"\nSleep 10\nresult 0x00000000\n",
       "RC_TARGET_LOST"},
  };
  fs::path script = fs::temp_directory_path() /
                    ("ombrix-target-runner-" + std::to_string(::getpid()) + ".ombrix");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(script, std::ios::binary) << c.script;
    Outcome r =
        runShell(std::string(OMBRIX_RUN) + " --dry-run " + c.windows + " " + script.string());
    EXPECT_EQ(r.status, c.status) << r.err;
    // A case without a message demands an empty standard error, not just the absence of a known
    // text.
    EXPECT_EQ(r.err, c.err.empty() ? "" : script.string() + c.err);
    EXPECT_NE(r.out.find(c.logPart), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.notInLog), std::string::npos) << r.out;
  }
  fs::remove(script);
}

} // namespace
