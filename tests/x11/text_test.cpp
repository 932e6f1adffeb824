// Text beyond ASCII and the keymaps of the world on a real X server: German,
// French, Spanish, Cyrillic, Greek, CJK and emoji text on Latin layouts,
// ASCII on Cyrillic and Greek ones (with Caps Lock too), read back exactly
// by the tests' client, with the keymap changes counted and the keymap as
// it was found afterwards and after a second run; characters on spare
// keycodes into a client that reads late; no release and press of one key at
// one server time.
#include "x11_fixture.h"

namespace {

using namespace x11test;

// Counts the keymap changes the server announces (XKB map notifications) on
// a connection of its own.
class MapChanges {
public:
  MapChanges() {
    display = XOpenDisplay(nullptr);
    int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!display || !XkbQueryExtension(display, &opcode, &xkbEvent, &error, &major, &minor)) return;
    XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(display, False);
  }
  ~MapChanges() {
    if (display) XCloseDisplay(display);
  }
  // The changes announced since the last call.
  int count() {
    XSync(display, False);
    int changes = 0;
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      changes += event.type == xkbEvent;
    }
    return changes;
  }

private:
  Display *display = nullptr;
  int xkbEvent = -1;
};

struct Text {
  const char *name, *setxkbmap;
  int group;         // the active group
  bool capsLock;     // locked while the line types
  const char *text;  // UTF-8
  int keymapChanges; // at most, for one run (-1: not counted)
};

// Every character of the German and the first French line is on its
// layout: no keymap change at all. The second French line has characters
// that fr only has on dead keys (ê ë û): they take spare keycodes.
const Text texts[] = {
    {"GermanOnDe", "de", 0, false, "Grüße aus Köln, 5 € – Äpfel, Öl, Übermaß; «ß» @ {|} ~ µ", 0},
    {"FrenchOnFr", "fr", 0, false, "Où est l'élève ? Ça coûte 5 € à la gare, ça va ! § µ ù", -1},
    {"FrenchDeadKeysOnFr", "fr", 0, false, "Noël, être, août, naïf, île, forêt", -1},
    {"SpanishOnUs", "us", 0, false, "¿Qué tal? ¡Mañana! Señor Muñoz, año", -1},
    {"MixedOnUs", "us", 0, false, "Привет, мир! Καλημέρα κόσμε 你好，世界 😀 ok", -1},
    {"MixedOnDe", "de", 0, false, "Привет, мир! Καλημέρα κόσμε 你好，世界 😀 ok ^`", -1},
    {"AsciiOnRu", "ru", 0, false,
     "abcdefghijklmnopqrstuvwxyz ABCXYZ 0123 !\"#$%&'()*+,-./:;<<=>?@[\\]^_`{|}~", -1},
    {"CapsLockOnRu", "ru", 0, true, "abcXYZ Кот кОТ", -1},
    {"AsciiOnRuUsRuActive", "ru,us", 0, false,
     "abcdefghijklmnopqrstuvwxyz ABCXYZ 0123 !\"#$%&'()*+,-./:;<<=>?@[\\]^_`{|}~ мир", -1},
    {"CapsLockOnRuUs", "ru,us", 0, true, "abcXYZ мИР", -1},
    {"AsciiOnGr", "gr", 0, false, "abcdefghijklmnopqrstuvwxyz ABCXYZ 0123 !?@#$ αβγ ΑΒΓ", -1},
    {"CapsLockOnGr", "gr", 0, true, "abcXYZ αβΓ", -1},
};

void PrintTo(const Text &t, std::ostream *out) { *out << t.name; }

class X11Text : public X11, public ::testing::WithParamInterface<std::tuple<Driver, Text>> {
protected:
  void TearDown() override {
    if (capsLocked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0), XSync(display, False);
    X11::TearDown();
  }
  void lockCaps() {
    capsLocked = true;
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display, False);
  }
  bool capsLocked = false;
};
INSTANTIATE_TEST_SUITE_P(Both, X11Text,
                         ::testing::Combine(::testing::Values(Driver::Runner, Driver::Host),
                                            ::testing::ValuesIn(texts)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) == Driver::Runner
                                                  ? "OmbrixRun"
                                                  : "SharedLibrary") +
                                  std::get<1>(info.param).name;
                         });

// The text arrives exactly, twice; the keymap is as it was found after each
// run; and a layout that has every character changes no keymap.
TEST_P(X11Text, ArrivesExactlyAndLeavesTheKeymapAsFound) {
  auto [driver, t] = GetParam();
  setLayout(t.setxkbmap);
  lockGroup(t.group); // a group locked before stays locked across setxkbmap
  if (t.capsLock) lockCaps();
  std::string before = keymapDump();
  ASSERT_NE(before, "");
  Client c = startClient("Text");
  std::string expected;
  for (const char *p = t.text; *p; ++p)
    if (!(p[0] == '<' && p[1] == '<')) expected += *p;
  MapChanges changes;
  changes.count();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Outcome r = drive(driver, "FIND TITLE(" + c.title + ")\nTYPEDELAY 0\nTYPE " + t.text + "\n");
    EXPECT_EQ(r.out.find("0x080000"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string all = keysOf(c, expected.size() * size_t(run));
    EXPECT_EQ(all.substr(all.size() > expected.size() ? all.size() - expected.size() : 0),
              expected);
    EXPECT_EQ(all.size(), expected.size() * size_t(run));
    EXPECT_EQ(keymapDump(), before);
    int made = changes.count();
    if (t.keymapChanges >= 0) {
      EXPECT_LE(made, t.keymapChanges);
    }
  }
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.group, t.group) << "the active group";
  EXPECT_EQ(bool(state.locked_mods & LockMask), t.capsLock);
}

// Characters on spare keycodes (^ and ` on de, Cyrillic on us) at TYPEDELAY
// 0 into a client that takes 3 to 15 ms per key: it reads them long after
// they were sent, and still gets every one, whether it shows its user time
// as toolkits do or not (then a fixed hold; a short line).
TEST_F(X11, SpareKeysReachAClientThatReadsLate) {
  struct {
    const char *layout;
    bool userTime;
    std::string text;
  } cases[] = {
      {"de", true, ""},
      {"us", true, ""},
      {"de", false, "a^b`c^^``d"},
  };
  unsigned seed = 5;
  const char *pieces[] = {"^", "`", "a", "ö", " ", "^^", "e"};
  const char *cyrillic[] = {"ж", "Щ", "а", "б", "ё", "Я", "x"};
  for (int i = 0; i < 200; ++i) {
    seed = seed * 1103515245u + 12345u;
    cases[0].text += pieces[(seed >> 16) % 7];
    cases[1].text += cyrillic[(seed >> 16) % 7];
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.layout) + (c.userTime ? " with user time" : " without"));
    setLayout(c.layout);
    std::string before = keymapDump();
    if (!c.userTime) setenv("KEYREPORT_NO_USER_TIME", "1", 1);
    setenv("KEYREPORT_SLOW", "1", 1);
    Client client = startClient("Slow");
    unsetenv("KEYREPORT_SLOW");
    unsetenv("KEYREPORT_NO_USER_TIME");
    Outcome r = drive(Driver::Runner,
                      "FIND TITLE(" + client.title + ")\nTYPEDELAY 0\nTYPE " + c.text + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The runner has exited: it held the bindings until the client read them.
    EXPECT_EQ(keymapDump(), before);
    for (auto until = Clock::now() + 20s;
         Clock::now() < until && fs::file_size(client.keys) < c.text.size();)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(keysOf(client, c.text.size()), c.text);
  }
}

// Doubled letters at TYPEDELAY 0: the release of a key and the next press
// of it never carry the same server time (a toolkit would take that for key
// repeat and drop the second letter).
TEST_F(X11, ADoubledLetterIsNoKeyRepeat) {
  setenv("KEYREPORT_REPEATS", (dir / "repeats").c_str(), 1);
  Client c = startClient("Doubled");
  unsetenv("KEYREPORT_REPEATS");
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "Kaffee Tee ssoo ";
  Outcome r = drive(Driver::Host, "FIND TITLE(" + c.title + ")\nTYPEDELAY 0\nTYPE " + text + "\n");
  EXPECT_EQ(r.out.find("0x080000"), std::string::npos) << r.out;
  EXPECT_EQ(keysOf(c, text.size()), text);
  EXPECT_EQ(slurp(dir / "repeats"), "");
}

} // namespace
