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
//   else at level 1 or 2 of another group, locked for that one key and
//   locked back; else a spare keycode. Hot keys (Control, Alt or a Windows
//   key held) look their letter up without the locks.
// - Spare keycodes (codes with no symbols, no modifier and no actions):
//   bound for the keysyms a stretch of the line needs, two to a code (a
//   letter with its capital), in one XChangeKeyboardMapping per run of
//   codes, checked against the server's map under a server grab; codes
//   reused least recently used first. A code is rebound or cleared only
//   once the target's program has read the keys sent through it: its
//   _NET_WM_USER_TIME (toolkits set it to the time of each key press they
//   handle) has reached the server time of the last press, which XInput 2
//   raw events tell us; a program that shows no user time gets a fixed
//   hold. Bindings whose server map someone else changed are theirs.
// - A press of the key just released goes to the server 1 ms later (XTest's
//   delay), so that the two never carry the same server time (a toolkit
//   would take them for key repeat).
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
#include "platform/utf8.h"
#include "platform/x11_keymap.h"
#include "platform/x11_keysyms.h"

#include <cerrno>
#include <cstring>
#include <ctime>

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
// Between two keymap changes at least so long: a client still loading the
// map after the first must not miss the second.
constexpr uint64_t CHANGE_SPACING_MS = 30;
constexpr uint64_t USER_TIME_POLL_MS = 5; // the target's user time read no more often
constexpr int LINE_BYTES = 4096;          // of a line's text looked ahead into
constexpr int LINE_CHARACTERS = 1024;
constexpr int MAX_BATCH = 128; // keysym pairs bound in one go

struct Binding {
  bool ours;
  Keysym bound[2];        // what we wrote: level 1 and 2 (0: the server completes it)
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
  bool spare[KEY_CODES];
  bool keymapStale, stateStale;
  int ownGroupEvents; // group changes of our own still to be announced
  uint32_t keymapChanges;
  uint64_t lastChange;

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
  bool showsUserTime;
  uint32_t userTime;
  // A spare code kept empty: a press of it types nothing but carries a
  // server time after every key sent before it (see sendMarker).
  int marker;
  bool keysSinceMarker;
  uint64_t userTimeRead, userTimeMoved;

  // The line: its characters from the next one on.
  char lineText[LINE_BYTES];
  uint32_t lineCharacters[LINE_CHARACTERS];
  int lineCount, lineNext;
} k;

static uint64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

static void pauseMs(long milliseconds) {
  timespec rest = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR && !stopSignal) {
  }
}

// Server times wrap after 49 days: compared as a difference.
static bool atOrAfter(uint32_t time, uint32_t since) { return int32_t(time - since) >= 0; }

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

// Whether the server's map of `code` is still what we bound: the keysyms
// we wrote, with the capital the server may have filled in for a letter.
static bool stillOurs(int code) {
  const Binding &b = k.binding[code];
  if (XkbKeyNumGroups(k.xkb, code) != 1) return false;
  int width = XkbKeyGroupWidth(k.xkb, code, 0);
  KeySym first = XkbKeySymEntry(k.xkb, code, 0, 0);
  KeySym second = width > 1 ? XkbKeySymEntry(k.xkb, code, 1, 0) : NoSymbol;
  if (first != b.bound[0]) return false;
  if (b.bound[1]) return second == b.bound[1];
  KeySym lower, upper;
  XConvertCase(b.bound[0], &lower, &upper);
  return second == NoSymbol || second == upper || second == b.bound[0];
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
  XkbStateRec state{};
  XkbGetState(k.display, XkbUseCoreKbd, &state);
  k.group = state.group;
  k.lockedMods = state.locked_mods;
  k.ownGroupEvents = 0;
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

// A raw key press: the server's time of a press through one of our codes.
static void rawPress(int code, uint32_t time) {
  if (code <= 0 || code >= KEY_CODES) return;
  Binding &b = k.binding[code];
  if (b.seen < b.sent) ++b.seen, b.lastPressTime = time;
}

// The target's user time, read at most every USER_TIME_POLL_MS.
static void readUserTime() {
  uint64_t now = nowMs();
  if (!k.userTimeWindow || now - k.userTimeRead < USER_TIME_POLL_MS) return;
  k.userTimeRead = now;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(k.display, k.userTimeWindow, k.userTimeAtom, 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 1) {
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
  k.userTimeWindow = 0;
  k.showsUserTime = false;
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
  if (b.sent == 0) return true;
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
  XTestFakeKeyEvent(k.display, unsigned(k.marker), True, 1);
  XTestFakeKeyEvent(k.display, unsigned(k.marker), False, CurrentTime);
  k.keysSinceMarker = false;
  k.lastReleased = 0;
}

// ---- Pressing keys ----

static void sendKey(int code, bool down) {
  // A press right after the release of the same key: 1 ms later at the
  // server, so that the two do not carry one time.
  unsigned long delay = down && code == k.lastReleased ? 1 : CurrentTime;
  XTestFakeKeyEvent(k.display, unsigned(code), down, delay);
  k.lastReleased = down ? 0 : code;
  k.keysSinceMarker = true;
  Binding &b = k.binding[code];
  if (down) {
    ++k.pressed[code];
    if (b.ours) ++b.sent;
  } else if (k.pressed[code]) {
    --k.pressed[code];
  }
  if (b.ours) b.lastUse = nowMs();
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
  XkbLockGroup(k.display, XkbUseCoreKbd, unsigned(group));
  ++k.ownGroupEvents;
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

// What one code gets for a keysym: a letter with its other case, so that
// Caps Lock works on it as on the layout's own letters.
struct Pair {
  Keysym first, second;
};
static Pair pairOf(Keysym keysym) {
  KeySym lower, upper;
  XConvertCase(keysym, &lower, &upper);
  if (lower != upper && (keysym == lower || keysym == upper)) return {Keysym(lower), Keysym(upper)};
  return {keysym, 0};
}

static bool layoutGives(CharacterKeysyms wanted) {
  return findKey(k.tables, wanted, k.group, false, false, true).code != 0;
}

static bool pairHolds(const Pair &p, Keysym keysym) {
  return p.first == keysym || p.second == keysym;
}

// The pairs to bind for `wanted` and the characters of the line after it
// that the layout lacks, at most `room`: letters with their capitals, other
// keysyms two to a code.
static int planPairs(Keysym wanted, Pair *pairs, int room) {
  int count = 0;
  auto add = [&](Keysym keysym) {
    for (int i = 0; i < count; ++i)
      if (pairHolds(pairs[i], keysym)) return;
    Pair p = pairOf(keysym);
    if (!p.second)
      for (int i = 0; i < count; ++i)
        if (!pairs[i].second && !pairOf(pairs[i].first).second && pairs[i].first != keysym) {
          pairs[i].second = keysym;
          return;
        }
    if (count < room) pairs[count++] = p;
  };
  add(wanted);
  for (int i = k.lineNext; i < k.lineCount && count < room; ++i) {
    CharacterKeysyms c = keysymsOf(k.lineCharacters[i]);
    if (!layoutGives(c)) add(c.named);
  }
  // A lone keysym on a code of its own: the second level stays empty.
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

// Gives every code marked in `change` its pair of `content` (0: no
// symbols), in one XKB request for the span of them and under a server
// grab, so that two processes never take one code; false, and the code
// taken off the spares, if one of them is someone else's now.
static bool writeCodes(const bool *change, const Pair *content) {
  bool some = false;
  for (int code = k.tables.minCode; code <= k.tables.maxCode; ++code)
    some = some || change[code];
  if (!some) return true;
  uint64_t since = nowMs() - k.lastChange;
  if (k.lastChange && since < CHANGE_SPACING_MS) {
    XSync(k.display, False);
    pauseMs(long(CHANGE_SPACING_MS - since));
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
      const Pair &p = content[code];
      int types[XkbNumKbdGroups] = {};
      KeySym lower, upper;
      XConvertCase(p.first, &lower, &upper);
      bool letter = p.second && lower == p.first && upper == p.second && lower != upper;
      types[0] = !p.second ? XkbOneLevelIndex : letter ? XkbAlphabeticIndex : XkbTwoLevelIndex;
      XkbChangeTypesOfKey(map, code, p.first ? 1 : 0, XkbGroup1Mask, types, &changes);
      if (p.first) {
        KeySym *syms = XkbKeySymsPtr(map, code);
        syms[0] = p.first;
        if (p.second) syms[1] = p.second;
      }
    }
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = KeyCode(first);
    changes.num_key_syms = uint8_t(last - first + 1);
    XkbChangeMap(k.display, map, &changes);
  }
  XUngrabServer(k.display);
  XSync(k.display, False); // every client has its map notification before our next key
  if (map) XkbFreeKeyboard(map, 0, True);
  k.lastChange = nowMs();
  if (!free) return false;
  if (!first) return true;
  ++k.keymapChanges;
  for (int code = first; code <= last; ++code) {
    if (!change[code]) continue;
    Binding &b = k.binding[code];
    const Pair &p = content[code];
    if (p.first && (!b.ours || b.bound[0] != p.first || b.bound[1] != p.second))
      b = Binding{true, {p.first, p.second}, nowMs(), 0, 0, 0};
    else if (!p.first)
      b = Binding{};
  }
  k.keymapStale = true;
  return true;
}

// Binds `pairs` to spare codes: free ones first, then ours whose keys the
// target has read, least recently used first; all in one request. Returns
// the pairs bound (the first pair first), -1 if a code was someone else's.
static int bindPairs(const Pair *pairs, int count) {
  int chosen[MAX_BATCH], taken = 0;
  bool use[KEY_CODES] = {};
  const KeyTables &t = k.tables;
  uint64_t now = nowMs();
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
  Pair content[KEY_CODES] = {};
  for (int i = 0; i < taken; ++i)
    content[chosen[i]] = pairs[i];
  if (!writeCodes(use, content)) return -1;
  return taken;
}

// A code bound to `keysym` (with the line's next missing keysyms beside
// it), once the codes it needs are free to rebind; 0 if none can be had.
static void bindFor(Keysym keysym) {
  Pair pairs[MAX_BATCH];
  for (uint64_t start = nowMs(); !stopSignal && nowMs() - start <= LONGEST_HOLD_MS;) {
    int spares = 0;
    for (int code = k.tables.minCode; code <= k.tables.maxCode; ++code)
      spares += k.spare[code];
    if (spares == 0) return;
    int count = planPairs(keysym, pairs, spares < MAX_BATCH ? spares : MAX_BATCH);
    releaseShiftKeys(); // a client that rebuilds its keymap (Qt) would lose them held
    readUserTime();
    int bound = bindPairs(pairs, count);
    if (bound > 0) return;
    if (bound == 0) { // every code is ours and still to be read: wait for the first
      sendMarker();
      XSync(k.display, False);
      pauseMs(long(USER_TIME_POLL_MS));
    }
    x11ReadEvents(true);
    refreshLayout(); // a code that was someone else's is no spare now
  }
}

// Clears our bindings that are no longer needed: all of them (`everything`)
// or those unused for IDLE_CLEAR_MS; only once their keys were read. One
// request for all of them.
static void clearBindings(bool everything) {
  const KeyTables &t = k.tables;
  uint64_t now = nowMs();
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
  Pair none[KEY_CODES] = {};
  if (any) writeCodes(clear, none);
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
  if (choice.code || IsModifierKey(wanted.named)) return choice; // a spare is no modifier
  bindFor(wanted.named);
  refreshLayout();
  return findKey(k.tables, wanted, k.group, k.scriptShift, hot, false);
}

void keyboardCharacter(uint32_t character) {
  refreshLayout();
  if (!k.xkb) return;
  if (k.lineNext < k.lineCount) ++k.lineNext;
  KeyChoice choice = keyFor(keysymsOf(character), true);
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
  clearBindings(false);
}

bool keyboardFailed() { return k.failed; }
void keyboardClearFailure() { k.failed = false; }
uint32_t keyboardKeymapChanges() { return k.keymapChanges; }

// ---- Opening and closing ----

bool keyboardEvent(XEvent &event) {
  if (k.xkbEvent && event.type == k.xkbEvent) {
    const XkbEvent &xkb = reinterpret_cast<const XkbEvent &>(event);
    if (xkb.any.xkb_type == XkbStateNotify) {
      // Our own group locks come back as events: the group is known once
      // the last of them is in.
      if (k.ownGroupEvents > 0 && (xkb.state.changed & XkbGroupStateMask)) --k.ownGroupEvents;
      if (k.ownGroupEvents == 0) k.group = xkb.state.group;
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

// XInput 2's raw key presses on the root: the server's time of each of our
// presses, whatever window has the focus.
static void selectRawPresses() {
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
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XIEventMask events{XIAllMasterDevices, int(sizeof mask), mask};
  XISelectEvents(k.display, k.root, &events, 1);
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
  selectRawPresses();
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
  for (uint64_t start = nowMs(); nowMs() - start <= LONGEST_HOLD_MS;) {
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
