// The X11 keyboard's key search without a server: keymaps of de, fr, ru and
// two-group layouts compiled with xkbcommon, translated into the search's
// tables as a client sees them, and the keys found for characters, hot keys
// and a held Shift, with Caps Lock on and off; and the keysyms of characters.
#include "platform/x11_keymap.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace ombrix;

// The tables of a layout (setxkbmap's LAYOUT and VARIANT) on a pc105, with
// Caps Lock locked or not.
std::unique_ptr<KeyTables> tablesOf(const char *layout, const char *variant, bool capsLock) {
  auto t = std::make_unique<KeyTables>();
  std::memset(t.get(), 0, sizeof *t);
  xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  xkb_keymap *keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  EXPECT_NE(keymap, nullptr) << layout;
  if (!keymap) return t;
  t->minCode = std::max<int>(8, int(xkb_keymap_min_keycode(keymap)));
  t->maxCode = std::min<int>(255, int(xkb_keymap_max_keycode(keymap)));
  t->groups = std::min<int>(MAX_GROUPS, int(xkb_keymap_num_layouts(keymap)));
  xkb_mod_mask_t shift = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  xkb_mod_mask_t lock = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
  xkb_mod_mask_t level3 = 1u << xkb_keymap_mod_get_index(keymap, "Mod5");
  xkb_state *state = xkb_state_new(keymap);
  for (int code = t->minCode; code <= t->maxCode; ++code) {
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, 0);
    xkb_keysym_t plain = xkb_state_key_get_one_sym(state, xkb_keycode_t(code));
    if (plain == XKB_KEY_Shift_L && !t->shiftCode) t->shiftCode = code;
    if (plain == XKB_KEY_ISO_Level3_Shift && !t->level3Code) t->level3Code = code;
  }
  for (int code = t->minCode; code <= t->maxCode; ++code)
    for (int group = 0; group < t->groups; ++group)
      for (int combo = 0; combo < COMBOS; ++combo) {
        xkb_mod_mask_t mods = (combo & SHIFT_BIT ? shift : 0) | (combo & LEVEL3_BIT ? level3 : 0);
        for (bool locked : {true, false}) {
          xkb_state_update_mask(state, mods, 0, locked && capsLock ? lock : 0, 0, 0,
                                xkb_layout_index_t(group));
          Keysym sym = xkb_state_key_get_one_sym(state, xkb_keycode_t(code));
          (locked ? t->sym : t->bare)[code][group][combo] = sym;
        }
      }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return t;
}

// A character as UTF-8, as TYPE text holds it.
uint32_t character(const char *utf8) {
  auto b = [utf8](int i) { return uint32_t(uint8_t(utf8[i])); };
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xE0) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (b(0) < 0xF0) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

struct Case {
  const char *layout, *variant;
  int group;      // the active group
  bool capsLock;  // locked
  bool shiftHeld; // the script holds Shift
  bool hotKey;    // and Control
  const char *text;
  KeyChoice expected; // code 0: no key gives it
};

// Keycodes of evdev: AE01 10, AE02 11, AE06 15, AE07 16, AD01 24, AD03 26,
// AD06 29, AD11 34, AC01 38, AC11 48, TLDE 49, BKSL 51, AB01 52, AB03 54,
// AB06 57, LSGT 94.
const Case cases[] = {
    {"us", "", 0, false, false, false, "a", {38, 0, false, false}},
    {"us", "", 0, false, false, false, "A", {38, 0, true, false}},
    {"us", "", 0, false, true, false, "!", {10, 0, true, false}},  // Shift stays
    {"us", "", 0, false, true, false, "1", {10, 0, false, false}}, // Shift goes up
    {"us", "", 0, true, false, false, "a", {38, 0, true, false}},  // Caps Lock: Shift lowers
    {"us", "", 0, true, false, false, "A", {38, 0, false, false}},
    {"us", "", 0, true, false, false, "1", {10, 0, false, false}}, // no letter: no change
    {"us", "", 0, true, false, true, "z", {52, 0, false, false}},  // <CTRL z> with Caps Lock
    {"us", "", 0, false, false, false, "é", {0, 0, false, false}},
    {"de", "", 0, false, false, false, "z", {29, 0, false, false}},
    {"de", "", 0, false, false, false, "y", {52, 0, false, false}},
    {"de", "", 0, false, false, false, "@", {24, 0, false, true}}, // AltGr+q
    {"de", "", 0, false, false, false, "{", {16, 0, false, true}}, // AltGr+7
    {"de", "", 0, false, false, false, "#", {51, 0, false, false}},
    {"de", "", 0, false, false, false, "ü", {34, 0, false, false}},
    {"de", "", 0, false, false, false, "Ü", {34, 0, true, false}},
    {"de", "", 0, true, false, false, "ü", {34, 0, true, false}},
    {"de", "", 0, false, false, false, "€", {26, 0, false, true}},
    {"de", "", 0, false, false, false, "|", {94, 0, false, true}},
    {"de", "", 0, false, false, false, "^", {0, 0, false, false}}, // dead keys only
    {"de", "", 0, false, false, false, "`", {0, 0, false, false}},
    {"de", "", 0, false, false, true, "z", {29, 0, false, false}},
    {"fr", "", 0, false, false, false, "a", {24, 0, false, false}},
    {"fr", "", 0, false, false, false, "1", {10, 0, true, false}},
    {"fr", "", 0, false, false, false, "&", {10, 0, false, false}},
    {"fr", "", 0, false, false, false, "é", {11, 0, false, false}},
    {"fr", "", 0, false, false, false, "ù", {48, 0, false, false}},
    {"fr", "", 0, false, false, false, "ê", {0, 0, false, false}},
    {"fr", "", 0, true, false, false, "1", {10, 0, true, false}}, // Caps Lock: still Shift
    {"ru", "", 0, false, false, false, "я", {52, 0, false, false}},
    {"ru", "", 0, false, false, false, "Я", {52, 0, true, false}},
    {"ru", "", 0, true, false, false, "я", {52, 0, true, false}},
    {"ru", "", 0, false, false, false, "a", {0, 0, false, false}},
    {"ru", "", 0, false, false, true, "c", {0, 0, false, false}},
    {"ru,us", "", 0, false, false, false, "a", {38, 1, false, false}}, // through us
    {"ru,us", "", 0, false, false, false, "A", {38, 1, true, false}},
    {"ru,us", "", 0, true, false, false, "a", {38, 1, true, false}},
    {"ru,us", "", 0, false, false, true, "c", {54, 1, false, false}}, // <CTRL c>
    {"ru,us", "", 0, false, false, false, ",", {61, 0, true, false}}, // ru has it
    {"ru,us", "", 1, false, false, false, "ж", {47, 0, false, false}},
    {"us,de", "", 1, false, false, false, "z", {29, 1, false, false}},
    {"us,de", "", 1, false, false, false, "^", {15, 0, true, false}}, // de's dead key: us
    {"gr", "", 0, false, false, false, "α", {38, 0, false, false}},
    {"gr", "", 0, false, false, false, "q", {0, 0, false, false}},
};

void PrintTo(const Case &c, std::ostream *out) {
  *out << c.layout << " group " << c.group << (c.capsLock ? " Caps Lock" : "")
       << (c.shiftHeld ? " Shift held" : "") << (c.hotKey ? " hot key" : "") << ": " << c.text;
}

class KeySearch : public ::testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(Layouts, KeySearch, ::testing::ValuesIn(cases));

TEST_P(KeySearch, FindsTheKeyWithTheFewestShiftChanges) {
  const Case &c = GetParam();
  auto t = tablesOf(c.layout, c.variant, c.capsLock);
  KeyChoice k =
      findKey(*t, keysymsOf(character(c.text)), c.group, c.shiftHeld, c.hotKey, t->groups > 1);
  SCOPED_TRACE(std::string(c.layout) + " group " + std::to_string(c.group) + ": " + c.text +
               (c.capsLock ? " with Caps Lock" : ""));
  EXPECT_EQ(k.code, c.expected.code);
  if (k.code && c.expected.code) {
    EXPECT_EQ(k.group, c.expected.group);
    EXPECT_EQ(k.shift, c.expected.shift);
    EXPECT_EQ(k.level3, c.expected.level3);
  }
}

// Every character a layout's own keys give, at levels 1 to 4 of its active
// group, is found again on that group, at a state that gives it.
TEST(KeySearchAll, EveryCharacterOfALayoutIsFoundOnIt) {
  for (const char *layout : {"de", "fr", "ru", "gr", "es"}) {
    auto t = tablesOf(layout, "", false);
    for (int code = t->minCode; code <= t->maxCode; ++code)
      for (int combo = 0; combo < COMBOS; ++combo) {
        Keysym sym = t->sym[code][0][combo];
        uint32_t u = xkb_keysym_to_utf32(sym);
        if (u < 0x20 || u == 0x7F || (sym >= 0xFE00 && sym <= 0xFEFF)) continue; // dead keys
        KeyChoice k = findKey(*t, keysymsOf(u), 0, false, false, false);
        ASSERT_NE(k.code, 0) << layout << " U+" << std::hex << u;
        int found = (k.shift ? SHIFT_BIT : 0) | (k.level3 ? LEVEL3_BIT : 0);
        EXPECT_EQ(xkb_keysym_to_utf32(t->sym[k.code][0][found]), u) << layout << std::hex << u;
      }
  }
}

// The keysym X names a character with, against xkbcommon's own names.
TEST(CharacterKeysyms, NamedWhereXNamesThemElseUnicode) {
  struct {
    const char *text, *name;
  } named[] = {{"a", "a"},           {"é", "eacute"},       {"ß", "ssharp"},
               {"€", "EuroSign"},    {"я", "Cyrillic_ya"},  {"Ё", "Cyrillic_IO"},
               {"α", "Greek_alpha"}, {"א", "hebrew_aleph"}, {"ก", "Thai_kokai"},
               {"ア", "kana_A"},     {"ع", "Arabic_ain"},   {"Ł", "Lstroke"},
               {"–", "endash"},      {"…", "ellipsis"}};
  for (auto [text, name] : named) {
    Keysym expected = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
    ASSERT_NE(expected, 0u) << name;
    EXPECT_EQ(keysymsOf(character(text)).named, expected) << text;
    EXPECT_EQ(keysymsOf(character(text)).unicode, 0x01000000u + character(text)) << text;
    EXPECT_EQ(xkb_keysym_to_utf32(keysymsOf(character(text)).named), character(text)) << name;
  }
  for (const char *text : {"中", "😀", "\xCC\x81", "ﬁ"}) // none named
    EXPECT_EQ(keysymsOf(character(text)).named, 0x01000000u + character(text)) << text;
}

} // namespace
