// The X11 keyboard (x11_keyboard.h): from a character or a virtual key to
// keys pressed with XTest on the user's own layout.
//
// Does:
// - The layout: XKB's description of the keyboard translated, as a client
//   translates a key, into the search's tables (every group, four shift
//   states, with the locks and without); reloaded after XKB map and
//   new-keyboard events, rebuilt after a change of the locks.
// - A character: its keysym (x11_keymap.h) on the active group at the
//   state needing the fewest changes to the shift keys (level 3 is AltGr);
//   else a spare keycode (another group's key, locked for that one key,
//   is there for the day it can be relied on: see OTHER_GROUPS). Hot keys (Control, Alt or a
//   Windows key held) look their letter up without the locks.
// - Spare keycodes (codes with no symbols, no modifier and no actions):
//   bound for the keysyms the rest of the line lacks, four to a code where
//   the keymap has a level-three key (else two; under Caps Lock a letter
//   with its capital), all in one XKB request checked against the server's
//   map under a server grab; codes reused least recently used first. A
//   code is rebound or cleared only once the target's program has read the
//   keys sent through it: its _NET_WM_USER_TIME (toolkits set it to the
//   time of each key press they handle) has passed the server time of the
//   last press, which XInput 2 raw events tell us, with an empty marker
//   code pressed after the last keys where no later key would show it; a
//   program that shows no user time gets a fixed hold. Before a keymap
//   change the target has handled the keys sent so far, and before the
//   first one for a target its program has read the keymap (Xlib reads it
//   lazily). Bindings whose server map someone else changed are theirs.
// - A release and a press of the same key are never sent back to back (the
//   marker goes between), so that a toolkit does not take them for key
//   repeat.
// Leaves out: dead keys and compose sequences (a character a layout only has
// there takes a spare), input methods, more than four groups.
//
// Divisions of this file:
//   State
//   The layout
//   Server times and the target's user time
//   Pressing keys
//   The line ahead
//   Spare keycodes
//   Characters and virtual keys
//   Opening and closing
#include "platform/x11_keyboard.h"

#include "platform/interrupt.h"
#include "platform/linux_services.h"
#include "platform/utf8.h"
#include "platform/x11_keymap.h"
#include "platform/x11_keysyms.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ombrix {

// ---- State ----

// How long a spare binding is held after its last key when the target's
// program shows no user time; and, when it does, how long its user time
// may stand still before we stop waiting for it, and the most we wait.
constexpr uint64_t FIXED_HOLD_MS = 1000;
constexpr uint64_t STALL_HOLD_MS = 1000;
constexpr uint64_t LONGEST_HOLD_MS = 30000;
// A binding no longer needed is cleared between steps after so long unused.
constexpr uint64_t IDLE_CLEAR_MS = 500;
constexpr uint64_t IDLE_CHECK_MS = 50; // and looked for no more often
// Between two keymap changes at least so long: a client still loading the
// map after the first must not miss the second.
constexpr uint64_t CHANGE_SPACING_MS = 30;
// Before a keymap change, a program that shows no user time gets so long
// to handle the keys sent before it (one that is just loading the keymap
// for one of them would miss the change).
constexpr long SETTLE_MS = 30;
constexpr uint64_t USER_TIME_POLL_MS = 1; // the target's user time read no more often
constexpr int LINE_BYTES = 4096;          // of a line's text looked ahead into
constexpr int LINE_CHARACTERS = 1024;
constexpr int LEVELS = 4; // keysyms on one spare code at most
// Whether a character the active group lacks is typed through another
// group's key, with that group locked around it. Not sound: on Xvfb, after
// some hundred such locks, key events came with the group they replaced
// (the locked state of the XTEST device and of the core keyboard parted),
// so such characters take spare codes like any other.
constexpr bool OTHER_GROUPS = false;

// The keysyms of one spare code, levels 1 to 4 (0: none).
struct Levels {
  Keysym sym[LEVELS];
};

struct Binding {
  bool ours;
  Levels bound;           // what we wrote
  uint64_t lastUse;       // our clock, at the last key event through it
  uint32_t lastPressTime; // the server's time of the last press through it
  uint32_t sent, seen;    // presses sent through it, and seen as raw events
};

static struct {
  Display *display;
  Window root;
  int xkbEvent, xiOpcode; // 0: none
  XkbDescPtr xkb;
  KeyTables tables;
  int group;
  unsigned lockedMods;
  unsigned shiftMask, level3Mask;
  int fourLevelType, fourLevelLetterType; // the keymap's types of those names (-1: none)
  bool spare[KEY_CODES];
  bool keymapStale, stateStale;
  // Our own group locks still to be announced by the server, oldest first:
  // the group each locks. Their events are ours, not a change of the user's.
  int ownLocks[16], ownLockCount;
  uint32_t keymapChanges; // our requests that changed the keymap
  uint64_t lastChange, lastIdleCheck;

  Binding binding[KEY_CODES];

  // Presses by us not yet released, per keycode; the code pressed for each
  // virtual key; the script's Shift and the shift keys as we sent them.
  int pressed[KEY_CODES];
  uint8_t heldCode[256];
  bool scriptShift, shiftDown, level3Down;
  int lastReleased; // the code of the key event just sent, if a release
  bool failed;

  // The target's program: where it keeps its user time, and what we read.
  Window target, userTimeWindow;
  Atom userTimeAtom, userTimeWindowAtom;
  bool showsUserTime, readerGone;
  bool rawSelected;
  uint32_t userTime;
  // A spare code kept empty: a press of it types nothing but carries a
  // server time after every key sent before it (see sendMarker).
  int marker;
  bool keysSinceMarker, keysSinceChange;
  bool targetReady; // the target's program has read the keymap (see readyTarget)
  uint32_t markerSent, markerSeen, markerTime;
  uint64_t userTimeRead, userTimeMoved;

  // The line: its characters from the next one on.
  char lineText[LINE_BYTES];
  uint32_t lineCharacters[LINE_CHARACTERS];
  int lineCount, lineNext;
} k;

// Server times wrap after 49 days: compared as a difference.
static bool atOrAfter(uint32_t time, uint32_t since) { return int32_t(time - since) >= 0; }

// Until the server's clock has passed the millisecond of every request sent
// so far: what follows carries a later time. (XTest's own delay would wait
// for the server's scheduler, some 20 ms.)
static void nextServerMillisecond() {
  XSync(k.display, False);
  timespec rest = {0, 1100000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// ---- The layout ----

// The keysym of `code` in `group` with `mods` held, as a client that
// translates the key with XKB sees it.
static KeySym translate(int code, unsigned mods, int group) {
  unsigned consumed = 0;
  KeySym keysym = NoSymbol;
  if (!XkbTranslateKeyCode(k.xkb, KeyCode(code), XkbBuildCoreState(mods, group), &consumed,
                           &keysym))
    return NoSymbol;
  return keysym;
}

static unsigned comboMods(int combo) {
  return (combo & SHIFT_BIT ? k.shiftMask : 0) | (combo & LEVEL3_BIT ? k.level3Mask : 0);
}

// Every state of every keycode, from the description already read (after
// a lock change nothing needs to be asked).
static void buildTables() {
  k.stateStale = false;
  KeyTables &t = k.tables;
  for (int code = t.minCode; code <= t.maxCode; ++code)
    for (int group = 0; group < t.groups; ++group)
      for (int combo = 0; combo < COMBOS; ++combo) {
        bool usable = combo < LEVEL3_BIT || t.level3Code; // level 3 needs its key
        unsigned mods = comboMods(combo);
        t.sym[code][group][combo] =
            usable ? Keysym(translate(code, mods | k.lockedMods, group)) : 0;
        t.bare[code][group][combo] = usable ? Keysym(translate(code, mods, group)) : 0;
      }
}

// The first keycode whose plain keysym is `keysym` and that has a modifier
// of the map; its modifiers in *mask.
static int modifierKey(KeySym keysym, unsigned *mask) {
  for (int code = k.tables.minCode; code <= k.tables.maxCode; ++code)
    if (k.xkb->map->modmap[code] && translate(code, 0, k.group) == keysym) {
      *mask = k.xkb->map->modmap[code];
      return code;
    }
  *mask = 0;
  return 0;
}

// Whether the server's map of `code` is still what we bound, levels 1 to
// 4 of one group (a level we left empty may hold what the server filled in).
static bool stillOurs(int code) {
  const Binding &b = k.binding[code];
  if (XkbKeyNumGroups(k.xkb, code) != 1) return false;
  int width = XkbKeyGroupWidth(k.xkb, code, 0);
  for (int level = 0; level < LEVELS; ++level) {
    KeySym got = level < width ? XkbKeySymEntry(k.xkb, code, level, 0) : NoSymbol;
    if (b.bound.sym[level] && got != b.bound.sym[level]) return false;
  }
  return true;
}

// The index of the key type named `name` in the description, or -1.
static int typeNamed(const char *name) {
  Atom atom = XInternAtom(k.display, name, True);
  for (int i = 0; atom && k.xkb->names && i < k.xkb->map->num_types; ++i)
    if (k.xkb->map->types[i].name == atom && k.xkb->map->types[i].num_levels == 4) return i;
  return -1;
}

// Reads the keyboard description, the group and the locks (two round
// trips), then finds the shift keys and the spare keycodes.
static void loadKeymap() {
  k.keymapStale = false;
  if (k.xkb) XkbFreeKeyboard(k.xkb, 0, True);
  k.xkb = XkbGetMap(k.display,
                    XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbKeyActionsMask |
                        XkbVirtualModsMask,
                    XkbUseCoreKbd);
  if (!k.xkb) return;
  XkbGetNames(k.display, XkbKeyTypeNamesMask, k.xkb);
  XkbStateRec state{};
  XkbGetState(k.display, XkbUseCoreKbd, &state);
  k.group = state.group;
  k.lockedMods = state.locked_mods;
  KeyTables &t = k.tables;
  t.minCode = k.xkb->min_key_code < 8 ? 8 : k.xkb->min_key_code;
  t.maxCode = k.xkb->max_key_code; // a KeyCode: at most 255
  t.groups = 1;
  for (int code = t.minCode; code <= t.maxCode; ++code) {
    int groups = XkbKeyNumGroups(k.xkb, code);
    if (groups > t.groups) t.groups = groups > MAX_GROUPS ? MAX_GROUPS : groups;
  }
  t.shiftCode = modifierKey(XK_Shift_L, &k.shiftMask);
  if (!t.shiftCode) k.shiftMask = ShiftMask;
  t.level3Code = modifierKey(XK_ISO_Level3_Shift, &k.level3Mask);
  // Spare codes take four keysyms where level 3 can be had.
  k.fourLevelType = t.level3Code ? typeNamed("FOUR_LEVEL") : -1;
  k.fourLevelLetterType = t.level3Code ? typeNamed("FOUR_LEVEL_ALPHABETIC") : -1;
  for (int code = 0; code < KEY_CODES; ++code) {
    bool inRange = code >= t.minCode && code <= t.maxCode;
    Binding &b = k.binding[code];
    // A binding of ours that someone else has since changed is theirs now.
    if (b.ours && (!inRange || !stillOurs(code))) b.ours = false;
    k.spare[code] =
        inRange && (b.ours || (XkbKeyNumGroups(k.xkb, code) == 0 && !k.xkb->map->modmap[code] &&
                               !XkbKeyHasActions(k.xkb, code)));
  }
  if (k.marker && (!k.spare[k.marker] || k.binding[k.marker].ours)) k.marker = 0; // taken
  if (!k.marker)
    for (int code = t.minCode; code <= t.maxCode && !k.marker; ++code)
      if (k.spare[code] && !k.binding[code].ours) k.marker = code;
  if (k.marker) k.spare[k.marker] = false;
  buildTables();
}

// Before a key: the layout as the server has it now.
static void refreshLayout() {
  x11ReadEvents(false);
  if (k.keymapStale) loadKeymap();
  if (k.stateStale && k.xkb) buildTables();
}

// ---- Server times and the target's user time ----

// The raw key presses come only while we have spare bindings or await the
// marker: every key of the server would come otherwise.
static void listenRaw(bool on) {
  if (!k.xiOpcode || k.rawSelected == on) return;
  k.rawSelected = on;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(mask, XI_RawKeyPress);
  XIEventMask events{XIAllMasterDevices, int(sizeof mask), mask};
  XISelectEvents(k.display, k.root, &events, 1);
  k.markerSent = k.markerSeen = 0;
}

// A raw key press: the server's time of a press through one of our codes.
static void rawPress(int code, uint32_t time) {
  if (code <= 0 || code >= KEY_CODES) return;
  if (code == k.marker && k.markerSeen < k.markerSent) {
    ++k.markerSeen, k.markerTime = time;
    return;
  }
  Binding &b = k.binding[code];
  if (b.seen < b.sent) ++b.seen, b.lastPressTime = time;
}

// The target's user time, read at most every USER_TIME_POLL_MS.
static void readUserTime() {
  uint64_t now = monotonicMs();
  if (!k.userTimeWindow || now - k.userTimeRead < USER_TIME_POLL_MS) return;
  k.userTimeRead = now;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char *data = nullptr;
  int status = XGetWindowProperty(k.display, k.userTimeWindow, k.userTimeAtom, 0, 1, False,
                                  XA_CARDINAL, &type, &format, &items, &after, &data);
  // A window that is gone (BadWindow) has nobody left to read our keys.
  if (status != Success) k.readerGone = true;
  if (status == Success && data && format == 32 && items == 1) {
    uint32_t time = uint32_t(*reinterpret_cast<long *>(data));
    if (!k.showsUserTime || time != k.userTime) k.userTimeMoved = now;
    k.showsUserTime = true;
    k.userTime = time;
  }
  if (data) XFree(data);
}

// Where the target's program keeps its user time: a window of its own that
// the target names, or the target.
static void followUserTime(Window target) {
  if (target == k.target) return;
  k.target = target;
  k.targetReady = false;
  k.userTimeWindow = 0;
  k.showsUserTime = k.readerGone = false;
  if (!target) return;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char *data = nullptr;
  Window w = target;
  if (XGetWindowProperty(k.display, target, k.userTimeWindowAtom, 0, 1, False, XA_WINDOW, &type,
                         &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 1)
    w = Window(*reinterpret_cast<long *>(data));
  if (data) XFree(data);
  k.userTimeWindow = w;
  k.userTimeRead = 0;
  readUserTime();
}

// Whether the target's program has read the keys sent through `code`, or
// held them so long that waiting longer is no use.
static bool keysRead(int code, uint64_t now) {
  const Binding &b = k.binding[code];
  if (k.pressed[code]) return false;
  if (b.sent == 0 || k.readerGone) return true;
  uint64_t idle = now - b.lastUse;
  if (idle >= LONGEST_HOLD_MS) return true;
  if (!k.showsUserTime || !k.xiOpcode) return idle >= FIXED_HOLD_MS;
  // A key handled at a later millisecond than the last press through it:
  // the program has handled that press too (keys of one millisecond are
  // many at TYPEDELAY 0).
  if (b.seen == b.sent && k.userTime != b.lastPressTime && atOrAfter(k.userTime, b.lastPressTime))
    return true;
  uint64_t since = b.lastUse > k.userTimeMoved ? b.lastUse : k.userTimeMoved;
  return now - since >= STALL_HOLD_MS;
}

// When the program is to show that it has read our keys and no key follows
// them: a press of the empty marker code 1 ms after them, which it handles
// (and stamps its user time with) after all of them.
static void sendMarker() {
  if (!k.marker || !k.keysSinceMarker || !k.showsUserTime) return;
  nextServerMillisecond();
  XTestFakeKeyEvent(k.display, unsigned(k.marker), True, CurrentTime);
  XTestFakeKeyEvent(k.display, unsigned(k.marker), False, CurrentTime);
  if (k.rawSelected) ++k.markerSent;
  k.keysSinceMarker = false;
  k.lastReleased = 0;
}

// Before a keymap change: the target's program has handled every key sent
// so far (its user time reached the marker's), or, for one that shows no
// user time, SETTLE_MS have passed; bounded as the holds are.
static void catchUp() {
  if (!k.keysSinceChange) return;
  k.keysSinceChange = false;
  readUserTime();
  if (!k.marker || !k.xiOpcode || !k.userTimeWindow) {
    XSync(k.display, False);
    pauseMs(SETTLE_MS);
    return;
  }
  listenRaw(true);
  // A program may show its first user time with these very keys.
  bool shows = k.showsUserTime;
  k.showsUserTime = true;
  sendMarker();
  k.showsUserTime = shows;
  uint32_t wanted = k.markerSent;
  for (uint64_t start = monotonicMs(); !stopSignal && monotonicMs() - start < LONGEST_HOLD_MS;) {
    XSync(k.display, False);
    x11ReadEvents(false);
    readUserTime();
    if (k.readerGone) return;
    if (k.showsUserTime && k.markerSeen == wanted && atOrAfter(k.userTime, k.markerTime)) return;
    uint64_t since = start > k.userTimeMoved ? start : k.userTimeMoved;
    if (monotonicMs() - since >= (k.showsUserTime ? STALL_HOLD_MS : uint64_t(SETTLE_MS))) return;
    pauseMs(uint64_t(USER_TIME_POLL_MS));
  }
}

// Before our first keymap change while the target has the keys: Xlib
// reads the keymap at a program's first key event and asks for the
// server's map notifications only after that reply, so a change in between
// is never seen there, and a code we bind reads as no symbol for good. An
// empty marker press makes the program read the keymap now. Its request
// for the notifications goes out with its next flush at the latest: by the
// time it has stamped its user time with a second marker, the server has
// it. A program that shows no user time gets SETTLE_MS more instead.
static void readyTarget() {
  if (k.targetReady) return;
  k.targetReady = true;
  k.keysSinceChange = k.keysSinceMarker = true;
  catchUp();
  if (k.showsUserTime) {
    k.keysSinceChange = k.keysSinceMarker = true;
    catchUp();
  } else {
    XSync(k.display, False);
    pauseMs(SETTLE_MS);
  }
}

// ---- Pressing keys ----

static void sendKey(int code, bool down) {
  // A press right after the release of the same key (a doubled letter)
  // would look like key repeat to a toolkit that takes a release followed
  // by a press of one key at one time for it: the marker key goes between
  // them, or without one the press waits for the next millisecond.
  if (down && code == k.lastReleased) {
    if (k.marker) {
      XTestFakeKeyEvent(k.display, unsigned(k.marker), True, CurrentTime);
      XTestFakeKeyEvent(k.display, unsigned(k.marker), False, CurrentTime);
      if (k.rawSelected) ++k.markerSent;
    } else {
      nextServerMillisecond();
    }
  }
  XTestFakeKeyEvent(k.display, unsigned(code), down, CurrentTime);
  k.lastReleased = down ? 0 : code;
  k.keysSinceMarker = k.keysSinceChange = true;
  Binding &b = k.binding[code];
  if (down) {
    ++k.pressed[code];
    if (b.ours) ++b.sent;
  } else if (k.pressed[code]) {
    --k.pressed[code];
  }
  if (b.ours) b.lastUse = monotonicMs();
}

// The shift keys we manage, down or up as a key needs them.
static void setShift(bool down) {
  if (k.shiftDown == down || !k.tables.shiftCode) return;
  sendKey(k.tables.shiftCode, down);
  k.shiftDown = down;
}

static void setLevel3(bool down) {
  if (k.level3Down == down || !k.tables.level3Code) return;
  sendKey(k.tables.level3Code, down);
  k.level3Down = down;
}

static void releaseShiftKeys() {
  setLevel3(false);
  setShift(false);
}

// After a step: the shift keys as the script holds them.
static void restoreShiftKeys() {
  setLevel3(false);
  setShift(k.scriptShift);
}

static void lockGroup(int group) {
  if (k.ownLockCount == int(std::size(k.ownLocks))) { // many unread: read them first
    XSync(k.display, False);
    x11ReadEvents(false);
  }
  if (k.ownLockCount < int(std::size(k.ownLocks))) k.ownLocks[k.ownLockCount++] = group;
  XkbLockGroup(k.display, XkbUseCoreKbd, unsigned(group));
}

// ---- The line ahead ----

// The characters of a TYPE line that the core hands to keyboardCharacter,
// in order: its text without key names, releases and control characters,
// read as the core reads it.
static void readLine(const char *text) {
  std::strncpy(k.lineText, text, LINE_BYTES - 1);
  k.lineText[LINE_BYTES - 1] = 0;
  k.lineCount = k.lineNext = 0;
  int held = 0;
  for (const char *c = k.lineText; *c && k.lineCount < LINE_CHARACTERS;) {
    if (*c == '<' && c[1] != '<') {
      for (++c; *c == ' '; ++c) {
      }
      while ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))
        ++c;
      while (*c == ' ')
        ++c;
      ++held;
      continue;
    }
    if (*c == '>' && held > 0) {
      --held, ++c;
      continue;
    }
    uint32_t character = uint8_t(*c);
    int length = character < 0x80 ? 1 : decodeUtf8(c, &character);
    if (length <= 0) break;  // the core stops there too
    if (*c == '<') ++length; // "<<" is one "<"
    c += length;
    if (character >= 0x20 && character != 0x7F) k.lineCharacters[k.lineCount++] = character;
  }
}

// ---- Spare keycodes ----

static bool layoutGives(CharacterKeysyms wanted) {
  return findKey(k.tables, wanted, k.group, false, false, false).code != 0;
}

static bool isLetter(Keysym keysym, KeySym *lower, KeySym *upper) {
  XConvertCase(keysym, lower, upper);
  return *lower != *upper && (keysym == *lower || keysym == *upper);
}

// What the codes get for `wanted` and the characters of the line after it
// that the layout lacks, at most `room` codes: `width` keysyms to a code
// (4 where level 3 can be had, else 2: the level Shift gives). With Caps
// Lock on, a letter goes with its capital (levels 1 and 2, or 3 and 4), so
// that the lock works on it as on the layout's own letters; other keysyms
// are packed as they come.
static int planCodes(Keysym wanted, Levels *codes, int room, int width, bool capsLock, bool ahead) {
  int count = 0, used = 0; // codes begun, and levels taken on the last one
  auto holds = [&](Keysym keysym) {
    for (int i = 0; i < count; ++i)
      for (Keysym s : codes[i].sym)
        if (s == keysym) return true;
    return false;
  };
  auto add = [&](Keysym keysym) {
    if (holds(keysym)) return;
    KeySym lower, upper;
    Keysym unit[2] = {keysym, 0};
    int size = 1;
    if (capsLock) {
      unit[0] = isLetter(keysym, &lower, &upper) ? Keysym(lower) : keysym;
      unit[1] = isLetter(keysym, &lower, &upper) ? Keysym(upper) : keysym;
      size = 2;
    }
    if (count == 0 || used + size > width) {
      if (count == room) return;
      codes[count++] = Levels{};
      used = 0;
    }
    for (int i = 0; i < size; ++i)
      codes[count - 1].sym[used++] = unit[i];
  };
  add(wanted);
  for (int i = k.lineNext; ahead && i < k.lineCount; ++i) {
    CharacterKeysyms c = keysymsOf(k.lineCharacters[i]);
    if (!layoutGives(c) && !holds(c.named)) add(c.named);
    if (count == room && used == width) break;
  }
  return count;
}

// The keyboard description as the server has it now: the codes to change
// are checked against it, and it carries the codes between them unchanged.
static XkbDescPtr fetchMap() {
  return XkbGetMap(k.display,
                   XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbKeyActionsMask |
                       XkbVirtualModsMask,
                   XkbUseCoreKbd);
}

// Whether `code` of `map` is empty or still holds what we bound.
static bool freeIn(XkbDescPtr map, int code) {
  if (XkbKeyNumGroups(map, code) == 0)
    return !map->map->modmap[code] && !XkbKeyHasActions(map, code);
  XkbDescPtr ours = k.xkb;
  k.xkb = map;
  bool still = k.binding[code].ours && stillOurs(code);
  k.xkb = ours;
  return still;
}

// The key type for a spare code's keysyms.
static int typeFor(const Levels &l) {
  int width = 0;
  for (int level = 0; level < LEVELS; ++level)
    if (l.sym[level]) width = level + 1;
  KeySym lower, upper;
  bool letters = isLetter(l.sym[0], &lower, &upper) && l.sym[0] == lower && l.sym[1] == upper;
  if (width > 2) {
    bool letters2 =
        !l.sym[2] || (isLetter(l.sym[2], &lower, &upper) && l.sym[2] == lower && l.sym[3] == upper);
    return letters && letters2 && k.fourLevelLetterType >= 0 ? k.fourLevelLetterType
                                                             : k.fourLevelType;
  }
  return width == 1 ? XkbOneLevelIndex : letters ? XkbAlphabeticIndex : XkbTwoLevelIndex;
}

// Gives every code marked in `change` its keysyms of `content` (none: no
// symbols), in one XKB request for the span of them and under a server
// grab, so that two processes never take one code; false, and the code
// taken off the spares, if one of them is someone else's now.
static bool writeCodes(const bool *change, const Levels *content) {
  bool some = false;
  for (int code = k.tables.minCode; code <= k.tables.maxCode; ++code)
    some = some || change[code];
  if (!some) return true;
  readyTarget();
  catchUp();
  listenRaw(true); // before the first key through a new binding
  uint64_t since = monotonicMs() - k.lastChange;
  if (k.lastChange && since < CHANGE_SPACING_MS) {
    XSync(k.display, False);
    pauseMs(uint64_t(CHANGE_SPACING_MS - since));
  }
  XGrabServer(k.display);
  XkbDescPtr map = fetchMap();
  bool free = map != nullptr;
  int first = 0, last = 0;
  for (int code = k.tables.minCode; map && code <= k.tables.maxCode; ++code) {
    if (!change[code]) continue;
    if (!freeIn(map, code)) {
      free = false, k.spare[code] = false, k.binding[code].ours = false;
      continue;
    }
    if (!first) first = code;
    last = code;
  }
  if (free && first) {
    XkbMapChangesRec changes{};
    for (int code = first; code <= last; ++code) {
      if (!change[code]) continue;
      const Levels &l = content[code];
      int types[XkbNumKbdGroups] = {typeFor(l)};
      XkbChangeTypesOfKey(map, code, l.sym[0] ? 1 : 0, XkbGroup1Mask, types, &changes);
      int width = l.sym[0] ? XkbKeyGroupWidth(map, code, 0) : 0;
      KeySym *syms = width ? XkbKeySymsPtr(map, code) : nullptr;
      for (int level = 0; level < width && level < LEVELS; ++level)
        syms[level] = l.sym[level];
    }
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = KeyCode(first);
    changes.num_key_syms = uint8_t(last - first + 1);
    XkbChangeMap(k.display, map, &changes);
  }
  XUngrabServer(k.display);
  XSync(k.display, False); // every client has its map notification before our next key
  if (map) XkbFreeKeyboard(map, 0, True);
  k.lastChange = monotonicMs();
  if (!free) return false;
  ++k.keymapChanges;
  for (int code = first; code <= last; ++code) {
    if (!change[code]) continue;
    Binding &b = k.binding[code];
    const Levels &l = content[code];
    if (l.sym[0])
      b = Binding{true, l, monotonicMs(), 0, 0, 0};
    else
      b = Binding{};
  }
  k.keymapStale = true;
  return true;
}

// Binds `codes` to spare codes: free ones first, then ours whose keys the
// target has read, least recently used first; all in one request. Returns
// the codes bound (the first first), -1 if a code was someone else's.
static int bindCodes(const Levels *codes, int count) {
  int chosen[KEY_CODES], taken = 0;
  bool use[KEY_CODES] = {};
  const KeyTables &t = k.tables;
  uint64_t now = monotonicMs();
  for (int code = t.maxCode; code >= t.minCode && taken < count; --code)
    if (k.spare[code] && !k.binding[code].ours) chosen[taken++] = code, use[code] = true;
  while (taken < count) {
    int pick = 0;
    for (int code = t.minCode; code <= t.maxCode; ++code) {
      const Binding &b = k.binding[code];
      if (!use[code] && b.ours && keysRead(code, now) &&
          (!pick || b.lastUse < k.binding[pick].lastUse))
        pick = code;
    }
    if (!pick) break;
    chosen[taken++] = pick, use[pick] = true;
  }
  if (taken == 0) return 0;
  Levels content[KEY_CODES] = {};
  for (int i = 0; i < taken; ++i)
    content[chosen[i]] = codes[i];
  if (!writeCodes(use, content)) return -1;
  return taken;
}

// Binds `keysym` to a spare code, with the line's next missing keysyms
// beside it (`alone`: on a code of its own, levels 1 and 2), once the codes
// it needs are free to rebind; nothing when no spare can be had.
static void bindFor(Keysym keysym, bool alone) {
  Levels codes[KEY_CODES];
  for (uint64_t start = monotonicMs(); !stopSignal && monotonicMs() - start <= LONGEST_HOLD_MS;) {
    int spares = 0;
    for (int code = k.tables.minCode; code <= k.tables.maxCode; ++code)
      spares += k.spare[code];
    if (spares == 0) return;
    int width = k.fourLevelType >= 0 && !alone ? 4 : 2;
    bool capsLock = k.lockedMods & LockMask;
    if (capsLock && width == 4 && k.fourLevelLetterType < 0) width = 2;
    int count = planCodes(keysym, codes, alone ? 1 : spares, width, capsLock, !alone);
    releaseShiftKeys(); // a client that rebuilds its keymap (Qt) would lose them held
    readUserTime();
    int bound = bindCodes(codes, count);
    if (bound > 0) return;
    if (bound == 0) { // every code is ours and still to be read: wait for the first
      sendMarker();
      XSync(k.display, False);
      pauseMs(uint64_t(USER_TIME_POLL_MS));
    }
    x11ReadEvents(true);
    refreshLayout(); // a code that was someone else's is no spare now
    readUserTime();
  }
}

// Clears our bindings that are no longer needed: all of them (`everything`)
// or those unused for IDLE_CLEAR_MS; only once their keys were read. One
// request for all of them.
static void clearBindings(bool everything) {
  const KeyTables &t = k.tables;
  uint64_t now = monotonicMs();
  bool clear[KEY_CODES] = {}, looked = false, any = false;
  for (int code = t.minCode; code <= t.maxCode; ++code) {
    const Binding &b = k.binding[code];
    if (b.ours && (everything || now - b.lastUse >= IDLE_CLEAR_MS)) {
      if (!looked) readUserTime();
      looked = true;
      clear[code] = keysRead(code, now);
      any = any || clear[code];
    }
  }
  Levels none[KEY_CODES] = {};
  if (any) writeCodes(clear, none);
  bool left = false;
  for (int code = t.minCode; code <= t.maxCode; ++code)
    left = left || k.binding[code].ours;
  if (!left) listenRaw(false);
}

// ---- Characters and virtual keys ----

// A hot key: Control, Alt or a Windows key held by the script.
static bool hotKeyHeld() {
  for (uint8_t vk : {VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN})
    if (k.heldCode[vk]) return true;
  return false;
}

// The key that gives `wanted` with the script's Shift: the layout's, or a
// spare bound for it. `otherGroups`: another group's key may do.
static KeyChoice keyFor(CharacterKeysyms wanted, bool otherGroups) {
  bool hot = hotKeyHeld();
  KeyChoice choice = findKey(k.tables, wanted, k.group, k.scriptShift, hot, otherGroups);
  if (choice.code && hot && choice.level3 && k.binding[choice.code].ours) {
    // A hot key through a spare's level 3 would be Control with AltGr,
    // which no program takes for the letter's hot key: a code of its own.
    bindFor(wanted.named, true);
    refreshLayout();
    KeyChoice own = findKey(k.tables, wanted, k.group, k.scriptShift, hot, false);
    return own.code && !own.level3 ? own : choice;
  }
  if (choice.code || IsModifierKey(wanted.named)) return choice; // a spare is no modifier
  bindFor(wanted.named, false);
  refreshLayout();
  return findKey(k.tables, wanted, k.group, k.scriptShift, hot, false);
}

void keyboardCharacter(uint32_t character) {
  refreshLayout();
  if (!k.xkb) return;
  if (k.lineNext < k.lineCount) ++k.lineNext;
  KeyChoice choice = keyFor(keysymsOf(character), OTHER_GROUPS);
  if (!choice.code) {
    k.failed = true; // the line fails rather than lose the character silently
    return;
  }
  int group = k.group;
  if (choice.group != group) lockGroup(choice.group);
  setShift(choice.shift);
  setLevel3(choice.level3);
  sendKey(choice.code, true);
  sendKey(choice.code, false);
  if (choice.group != group) lockGroup(group);
}

static bool isModifierVk(uint8_t vk) {
  return vk == VK_CONTROL || vk == VK_MENU || vk == VK_LWIN || vk == VK_RWIN;
}

// The key to press for `vk`: a key that types no character keeps the
// script's Shift (Shift+Tab stays Shift+Tab); one that does is looked up as
// the keysym it means with the script's Shift.
static KeyChoice chooseKey(uint8_t vk) {
  Keysym plain = Keysym(usKeysyms.plain[vk]), shifted = Keysym(usKeysyms.shifted[vk]);
  if (!shifted || isModifierVk(vk)) {
    int code = plainKey(k.tables, plain, k.group);
    if (code || isModifierVk(vk)) return {code, k.group, k.scriptShift, false};
  }
  // The keypad's digits need Shift without Num Lock, for instance.
  Keysym wanted = shifted && k.scriptShift ? shifted : plain;
  return keyFor({wanted, wanted}, false);
}

static void pressKey(uint8_t vk) {
  if (vk == VK_SHIFT) { // pressed when a key needs it, or at the end of the step
    k.scriptShift = true;
    return;
  }
  KeyChoice choice = chooseKey(vk);
  if (!choice.code) {
    k.failed = true;
    return;
  }
  if (!isModifierVk(vk)) setShift(choice.shift), setLevel3(choice.level3);
  sendKey(choice.code, true);
  if (k.heldCode[vk] && k.pressed[k.heldCode[vk]]) --k.pressed[k.heldCode[vk]];
  k.heldCode[vk] = uint8_t(choice.code);
}

static void releaseKey(uint8_t vk) {
  if (vk == VK_SHIFT) {
    k.scriptShift = false;
    setShift(false);
    return;
  }
  if (int code = k.heldCode[vk]) {
    sendKey(code, false);
    k.heldCode[vk] = 0;
  }
}

void keyboardVirtualKey(uint8_t vk, bool down) {
  if (!usKeysyms.plain[vk]) return;
  refreshLayout();
  if (!k.xkb) return;
  if (down)
    pressKey(vk);
  else
    releaseKey(vk);
}

void keyboardBeginText(const char *text, Window target) {
  readLine(text);
  followUserTime(target);
}

void keyboardEndStep() {
  if (!k.xkb) return;
  restoreShiftKeys();
  x11ReadEvents(true); // flushes what we sent: the target sees it before the pause
  // Between lines (no character of the line left), now and then: the
  // bindings no longer used go.
  uint64_t now = monotonicMs();
  if (k.lineNext >= k.lineCount && now - k.lastIdleCheck >= IDLE_CHECK_MS) {
    k.lastIdleCheck = now;
    clearBindings(false);
  }
}

bool keyboardFailed() { return k.failed; }
void keyboardClearFailure() { k.failed = false; }

// ---- Opening and closing ----

bool keyboardEvent(XEvent &event) {
  if (k.xkbEvent && event.type == k.xkbEvent) {
    const XkbEvent &xkb = reinterpret_cast<const XkbEvent &>(event);
    if (xkb.any.xkb_type == XkbStateNotify) {
      // Our own group locks come back as events, in order: the user's group
      // is known again once the last of them is in.
      if (xkb.state.changed & XkbGroupLockMask) {
        if (k.ownLockCount > 0 && xkb.state.locked_group == k.ownLocks[0])
          std::memmove(k.ownLocks, k.ownLocks + 1, sizeof(int) * size_t(--k.ownLockCount));
        else
          k.ownLockCount = 0; // someone else's lock: ours are overtaken
      }
      if (k.ownLockCount == 0) k.group = xkb.state.group;
      if (k.lockedMods != xkb.state.locked_mods) k.stateStale = true;
      k.lockedMods = xkb.state.locked_mods;
    } else if (xkb.any.xkb_type == XkbMapNotify || xkb.any.xkb_type == XkbNewKeyboardNotify) {
      k.keymapStale = true; // our own changes too: a reload is cheap and rare
    }
    return true;
  }
  if (k.xiOpcode && event.type == GenericEvent && event.xcookie.extension == k.xiOpcode) {
    if (XGetEventData(k.display, &event.xcookie)) {
      const XIRawEvent *raw = static_cast<const XIRawEvent *>(event.xcookie.data);
      if (event.xcookie.evtype == XI_RawKeyPress) rawPress(raw->detail, uint32_t(raw->time));
      XFreeEventData(k.display, &event.xcookie);
    }
    return true;
  }
  if (event.type == MappingNotify) { // a server without XKB
    k.keymapStale = true;
    XRefreshKeyboardMapping(&event.xmapping);
    return true;
  }
  return false;
}

// Whether XInput 2 is there: its raw key presses give the server's time of
// each of our presses, whatever window has the focus.
static void queryXInput() {
  int event, error;
  if (!XQueryExtension(k.display, "XInputExtension", &k.xiOpcode, &event, &error)) {
    k.xiOpcode = 0;
    return;
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(k.display, &major, &minor) != Success) {
    k.xiOpcode = 0;
    return;
  }
}

bool keyboardOpen(Display *display, Window root) {
  k.display = display;
  k.root = root;
  int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &k.xkbEvent, &error, &major, &minor)) return false;
  unsigned maps = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(display, XkbUseCoreKbd, maps | XkbStateNotifyMask, maps);
  unsigned state = XkbGroupStateMask | XkbModifierLockMask;
  XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, state, state);
  k.userTimeAtom = XInternAtom(display, "_NET_WM_USER_TIME", False);
  k.userTimeWindowAtom = XInternAtom(display, "_NET_WM_USER_TIME_WINDOW", False);
  queryXInput();
  loadKeymap();
  return k.xkb != nullptr;
}

// Every key we still hold goes up, the shift keys last; then the spare
// codes are cleared once their keys were read.
void keyboardClose() {
  if (!k.xkb) return;
  for (int vk = 0; vk < 256; ++vk)
    if (vk != VK_SHIFT) releaseKey(uint8_t(vk));
  for (int code = 0; code < KEY_CODES; ++code)
    while (k.pressed[code] && code != k.tables.shiftCode && code != k.tables.level3Code)
      sendKey(code, false);
  k.scriptShift = false;
  releaseShiftKeys();
  // Bounded: a binding is read or given up within LONGEST_HOLD_MS.
  for (uint64_t start = monotonicMs(); monotonicMs() - start <= LONGEST_HOLD_MS;) {
    XSync(k.display, False);
    x11ReadEvents(true);
    refreshLayout();
    if (!k.xkb) break;
    clearBindings(true);
    bool left = false;
    for (int code = k.tables.minCode; code <= k.tables.maxCode; ++code)
      left = left || k.binding[code].ours;
    if (!left) break;
    sendMarker();
    // A stop request does not shorten this wait: the keys must be read.
    timespec rest = {0, long(USER_TIME_POLL_MS) * 1000000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
  XSync(k.display, False);
}

} // namespace ombrix
