// The key search and the keysyms of characters (x11_keymap.h).
#include "platform/x11_keymap.h"

#include "platform/x11_unicode_keysyms.h"

#include <iterator>

namespace ombrix {

// Turns a character into the keysyms a layout may carry for it, then scans the keyboard tables for
// a key and modifier state that yields one of them. The character's pair from keysymsOf goes into
// findKey, which ranks candidates through searchGroup. No state is kept between calls: the
// caller's tables are only read.
constexpr Keysym UNICODE_KEYSYM = 0x01000000;

CharacterKeysyms keysymsOf(uint32_t character) {
  Keysym unicode = UNICODE_KEYSYM + character;
  if ((character >= 0x20 && character < 0x7F) || (character >= 0xA0 && character <= 0xFF))
    return {character, unicode};
  // Binary search for the first entry not below the character, so the table must stay sorted by
  // ascending character.
  const NamedKeysym *low = namedKeysyms, *high = namedKeysyms + std::size(namedKeysyms);
  while (low < high) {
    const NamedKeysym *middle = low + (high - low) / 2;
    if (middle->character < character)
      low = middle + 1;
    else
      high = middle;
  }
  if (low != std::end(namedKeysyms) && low->character == character) return {low->keysym, unicode};
  return {unicode, unicode};
}

static bool gives(Keysym keysym, CharacterKeysyms wanted) {
  // An empty table entry is 0 and must never count as a match.
  return keysym && (keysym == wanted.named || keysym == wanted.unicode);
}

// The cheapest state of one group that gives the keysym; cost 3: none.
static int searchGroup(const KeyTables &t, CharacterKeysyms wanted, int group, bool shiftHeld,
                       bool hotKey, int combos, KeyChoice *best) {
  int bestCost = 3;
  for (int code = t.minCode; code <= t.maxCode; ++code)
    for (int combo = 0; combo < combos; ++combo) {
      if (!gives((hotKey ? t.bare : t.sym)[code][group][combo], wanted)) continue;
      bool shift = combo & SHIFT_BIT, level3 = combo & LEVEL3_BIT;
      if (level3 && !t.level3Code) continue;
      // Without a Shift key to press, shifted states still work while the script already holds
      // Shift.
      if (shift && !t.shiftCode && !shiftHeld) continue;
      // With Shift held, a shifted level 1 key costs 0, an unshifted one 1, and unshifted level 3
      // costs 2.
      int cost = (shift != shiftHeld) + level3;
      // Strictly less, so on equal cost the lowest keycode wins, then the lowest combo.
      if (cost < bestCost) *best = {code, group, shift, level3}, bestCost = cost;
    }
  return bestCost;
}

KeyChoice findKey(const KeyTables &t, CharacterKeysyms wanted, int group, bool shiftHeld,
                  bool hotKey, bool otherGroups) {
  KeyChoice best{0, group, false, false};
  if (group < 0 || group >= t.groups) group = 0;
  if (searchGroup(t, wanted, group, shiftHeld, hotKey, COMBOS, &best) < 3) return best;
  if (!otherGroups) return best;
  // Another group: its level-three key may be another's, so Shift alone.
  for (int other = 0; other < t.groups; ++other)
    if (other != group && searchGroup(t, wanted, other, shiftHeld, hotKey, 2, &best) < 3)
      return best;
  return {0, group, false, false};
}

int plainKey(const KeyTables &t, Keysym keysym, int group) {
  if (group < 0 || group >= t.groups) group = 0;
  for (int code = t.minCode; code <= t.maxCode; ++code)
    if (t.bare[code][group][0] == keysym) return code;
  return 0;
}

} // namespace ombrix
