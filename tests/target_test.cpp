// Keys only into the target: on the simulated desktop, windows that are
// hidden, close or lose the keys to another program at a clock time.
#include "harness.h"

#include "platform/interrupt.h"

#include <csignal>

using namespace ombrix;

namespace {

using simulated::WindowEvents;

class Target : public Desk {
protected:
  // The key events of the log in short form: "+41" down, "-41" up.
  std::string keys() const {
    std::string out;
    for (const auto &l : only("keybd_event"))
      out +=
          std::string(out.empty() ? "" : " ") + (l.ends_with("down") ? "+" : "-") + l.substr(14, 2);
    return out;
  }
};

TEST_F(Target, FindSkipsHiddenWindows) {
  simulated::addWindow("Form", 0, WindowEvents{.hidden = true});
  uint32_t shown = simulated::addWindow("Form", 0);
  EXPECT_EQ(uint32_t(run("FIND TITLE(form)")), shown);
  EXPECT_EQ(only("GetWindowTextA").size(), 1u) << "the hidden window is not even looked at";
}

TEST_F(Target, FindSkipsClosedWindows) {
  simulated::addWindow("Form", 0, WindowEvents{.closesAt = 0});
  EXPECT_EQ(run("FIND TITLE(form)"), 0);
}

// TYPEDELAY 10: a step's pause moves the clock by 10 ms, so a window that
// changes at 25 ms has taken three steps.
TEST_F(Target, KeysStopWhereTheTargetLosesThem) {
  struct Case {
    const char *name;
    WindowEvents events;
    const char *line;
    OmbrixResult result;
    const char *keys;
  } cases[] = {
      {"never", {}, "TYPE abc", 0, "+41 -41 +42 -42 +43 -43"},
      {"closes mid-line",
       {.closesAt = 25},
       "TYPE abcdef",
       RC_TARGET_LOST,
       "+41 -41 +42 -42 +43 -43"},
      {"another program takes the keys",
       {.losesKeysAt = 15},
       "TYPE abcdef",
       RC_TARGET_LOST,
       "+41 -41 +42 -42"},
      {"held keys go up",
       {.closesAt = 25},
       "TYPE <CTRL<SHIFT ab>>",
       RC_TARGET_LOST,
       "+11 +10 +41 -41 -10 -11"},
      {"closed by the line's last key", {.closesAt = 15}, "TYPE a<ENTER>", 0, "+41 -41 +0D -0D"},
      {"closed before the line", {.closesAt = 0}, "TYPE abc", RC_TARGET_LOST, ""},
      {"hidden", {.hidden = true}, "TYPE abc", RC_TARGET_LOST, ""},
      {"SHOW of a closed target", {.closesAt = 0}, "SHOW", RC_TARGET_LOST, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    SetUp();
    uint32_t window = simulated::addWindow("Editor", 0, c.events);
    EXPECT_EQ(run(c.line, window), c.result);
    EXPECT_EQ(keys(), c.keys);
    EXPECT_EQ(log[0], "SetForegroundWindow 0x00001001") << "the line still tries";
  }
}

TEST_F(Target, BringingTheTargetForwardGivesItTheKeysBack) {
  uint32_t window = simulated::addWindow("Editor", 0, WindowEvents{.losesKeysAt = 15});
  EXPECT_EQ(run("TYPE abcdef", window), RC_TARGET_LOST);
  EXPECT_EQ(run("TYPE xy", window), 0);
  EXPECT_EQ(run("SHOW", window), 0);
}

// A host's stop request (ombrix-run's SIGINT) ends the line on any desktop,
// null target included, with the line's held keys released.
TEST_F(Target, AStopRequestEndsTheLine) {
  simulated::setLogSink(
      [](void *self, const char *line) {
        static_cast<std::vector<std::string> *>(self)->push_back(line);
        if (std::string(line) == "keybd_event 0x41 up") stopSignal = SIGINT;
      },
      &log);
  EXPECT_EQ(run("TYPE <CTRL ab>c", 0), RC_TARGET_LOST);
  stopSignal = 0;
  EXPECT_EQ(keys(), "+11 +41 -41 -11");
}

TEST_F(Target, UnknownAndNullTargetsTypeIntoTheFocus) {
  EXPECT_EQ(run("TYPE ab", 0x4242), 0);
  EXPECT_EQ(run("TYPE ab", 0), 0);
  EXPECT_EQ(keys(), "+41 -41 +42 -42 +41 -41 +42 -42");
}

// A desktop whose windows' handles it cannot choose (X window ids), and
// whose connection can break: the simulated one with those two changed.
namespace lossy {
bool lost;
void enumerate(EnumCallback callback, intptr_t extra) {
  if (lost) return;
  for (uint32_t handle : {0x0800000Eu, 0x08000001u, 0x08000010u, 0x08000011u})
    if (!callback(handleFromValue(handle), extra)) return;
}
int title(WindowHandle, char *text, int maxCount) {
  return std::snprintf(text, size_t(maxCount), "%s", "Editor");
}
} // namespace lossy

class LossyDesktop : public Target {
protected:
  Desktop lossyDesktop = simulated::desktop;
  void SetUp() override {
    Target::SetUp();
    lossy::lost = false;
    lossyDesktop.EnumWindows = lossy::enumerate;
    lossyDesktop.GetWindowTextA = lossy::title;
    lossyDesktop.displayLost = [] { return lossy::lost; };
    useDesktop(&lossyDesktop);
  }
  void TearDown() override { useDesktop(&simulated::desktop); }
};

TEST_F(LossyDesktop, FindPassesOverHandlesThatReadAsResultCodes) {
  EXPECT_EQ(uint32_t(run("FIND TITLE(Editor)")), 0x08000011u);
}

// Once the display is gone, lines that need it say so, the keys held by the
// line go up, and nothing else is pressed.
TEST_F(LossyDesktop, ALostDisplayIsReportedAsSuch) {
  EXPECT_EQ(run("TYPE ab", 0x08000011), 0);
  lossy::lost = true;
  log.clear();
  EXPECT_EQ(run("TYPE ab", 0x08000011), RC_DISPLAY_LOST);
  EXPECT_EQ(run("TYPE ab"), RC_DISPLAY_LOST); // no target: wherever the focus is
  EXPECT_EQ(run("SHOW"), RC_DISPLAY_LOST);
  EXPECT_EQ(keys(), "");
  EXPECT_EQ(run("FIND TITLE(Editor)"), RC_DISPLAY_LOST);
  EXPECT_EQ(run("WAIT 5"), 0);
}

} // namespace
