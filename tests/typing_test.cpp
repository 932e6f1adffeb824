// The key maps and the keystroke player, read off the simulated desktop's
// log in a short form: "+48" key down, "-48" key up, "=U+00E9" a character
// beyond ASCII, ":push 0D" a trace line, "~10" a pause.
#include "harness.h"

#include "actions/keymaps.h"
#include "platform/typed_text.h"
#include "platform/utf8.h"
#include "script/tokenizer.h"

#include <sstream>

using namespace ombrix;

namespace {

// Base of the typing tests. `events` turns the log that `run` leaves behind into one string, so an
// expected sequence can be compared, order included, in a single check.
class Typing : public Desk {
protected:
  // The events of a TYPE line, after its SetForegroundWindow and SetFocus.
  std::string events() const {
    std::ostringstream out;
    std::string trace;
    // Starts behind the two focus calls; the parameterized test checks those separately.
    for (size_t i = 2; i < log.size(); ++i) {
      const std::string &l = log[i];
      std::string text;
      if (l.rfind("keybd_event 0x", 0) == 0) {
        // The prefix is 14 characters long, so the next two are the key's hex digits: "keybd_event
        // 0x48 down" becomes "+48".
        text = (l.find(" down") != std::string::npos ? "+" : "-") + l.substr(14, 2);
      } else if (l.rfind("OutputDebugStringA \"", 0) == 0) {
        // Drops the 20 characters of call name and opening quote in front and the closing quote at
        // the end.
        std::string part = l.substr(20, l.size() - 21);
        // A trace line arrives in pieces, and the log shows its newline as the two characters
        // backslash and n. Pieces are collected until that one comes, and the whole line then
        // becomes one event; pieces without a newline after them do not appear.
        if (part != "\\n") {
          trace += part;
          continue;
        }
        text = ":" + trace;
        trace.clear();
      } else if (l.rfind("typeCharacter ", 0) == 0) {
        text = "=" + l.substr(14);
      } else if (l.rfind("Sleep ", 0) == 0) {
        text = "~" + l.substr(6);
      } else {
        // Any other call is kept with a question mark, so an unexpected one breaks the comparison
        // instead of passing unnoticed.
        text = "?" + l;
      }
      out << (out.tellp() > 0 ? " " : "") << text;
    }
    return out.str();
  }
};

// A TYPE line, the result it returns and its events. An error result can come with events, since
// what precedes the bad name is still typed.
struct TypeCase {
  std::string line;
  OmbrixResult result;
  std::string events;
};
void PrintTo(const TypeCase &c, std::ostream *out) { *out << ::testing::PrintToString(c.line); }

class Types : public Typing, public ::testing::WithParamInterface<TypeCase> {};

// A bad key name is found only after the target has been brought forward, so these two log entries
// are expected for failing lines as well.
TEST_P(Types, EventsInOrder) {
  EXPECT_EQ(run(GetParam().line, 0x1001), GetParam().result);
  // An assertion, because the next two lines index the log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "SetForegroundWindow 0x00001001");
  EXPECT_EQ(log[1], "SetFocus 0x00001001");
  EXPECT_EQ(events(), GetParam().events);
}

// In "+10 +48 -48 :48 -10 ~10" the capital H gets its own Shift (key 10) around the key, the trace
// comes before Shift goes up, and the pause closes the step. One space after TYPE is the separator
// and a second is typed. `<<` types one `<`, while a single `<` at the end opens a key name that
// is missing.
INSTANTIATE_TEST_SUITE_P(
    Characters, Types,
    ::testing::Values(
        TypeCase{"TYPE Hello", 0,
                 "+10 +48 -48 :48 -10 ~10 +45 -45 :45 ~10 +4C -4C :4C ~10 +4C -4C :4C ~10 "
                 "+4F -4F :4F ~10"},
        TypeCase{"TYPE  x", 0, "+20 -20 :20 ~10 +58 -58 :58 ~10"}, TypeCase{"TYPE", 0, ""},
        TypeCase{"TYPE ", 0, ""},
        TypeCase{"type a,<", RC_BAD_KEY_NAME, "+41 -41 :41 ~10 +BC -BC :BC ~10"},
        TypeCase{"TYPE a>b", 0, "+41 -41 :41 ~10 +10 +BE -BE :BE -10 ~10 +42 -42 :42 ~10"},
        TypeCase{"TYPE <<b", 0, "+10 +BC -BC :BC -10 ~10 +42 -42 :42 ~10"},
        TypeCase{"TYPE a\x1a"
                 "b",
                 0, "+41 -41 :41 ~10 +1A -1A :1A ~10 +42 -42 :42 ~10"},
        TypeCase{"TYPE \t\n\x7f", 0, "+09 -09 :09 ~10 +0A -0A :0A ~10 +7F -7F :7F ~10"},
        TypeCase{"TYPE 1!", 0, "+31 -31 :31 ~10 +10 +31 -31 :31 -10 ~10"}));

// `<NAME` presses a key and the matching `>` releases it, the innermost first. One space after the
// name only ends it, but a tab there is typed. A `>` with nothing held is an ordinary character.
// In "TYPE<ENTER>" the `<` takes the separator's place, so "ENTER>" is typed as text.
INSTANTIATE_TEST_SUITE_P(
    HeldKeys, Types,
    ::testing::Values(
        TypeCase{"TYPE a<ENTER>", 0, "+41 -41 :41 ~10 +0D :push 0D ~10 -0D :pull 0D ~10"},
        TypeCase{"TYPE <SHIFT ab>", 0,
                 "+10 :push 10 ~10 +41 -41 :41 ~10 +42 -42 :42 ~10 -10 :pull 10 ~10"},
        TypeCase{"TYPE <CTRL<ALT<DELETE>>>", 0,
                 "+11 :push 11 ~10 +12 :push 12 ~10 +2E :push 2E ~10 -2E :pull 2E ~10 "
                 "-12 :pull 12 ~10 -11 :pull 11 ~10"},
        TypeCase{"TYPE < ctrl >", 0, "+11 :push 11 ~10 -11 :pull 11 ~10"},
        TypeCase{"TYPE <F13>", 0, "+7C :push 7C ~10 -7C :pull 7C ~10"},
        TypeCase{"TYPE <return\t>", 0, "+0D :push 0D ~10 +09 -09 :09 ~10 -0D :pull 0D ~10"},
        TypeCase{"TYPE <UP> >", 0,
                 "+26 :push 26 ~10 -26 :pull 26 ~10 +20 -20 :20 ~10 +10 +BE -BE :BE -10 ~10"},
        TypeCase{"TYPE <SHIFT aBc>", 0,
                 "+10 :push 10 ~10 +41 -41 :41 ~10 +10 +42 -42 :42 -10 ~10 +43 -43 :43 ~10 "
                 "-10 :pull 10 ~10"},
        TypeCase{"TYPE <SHIFT", 0, "+10 :push 10 ~10"},
        TypeCase{"TYPE<ENTER>", 0,
                 "+10 +45 -45 :45 -10 ~10 +10 +4E -4E :4E -10 ~10 +10 +54 -54 :54 -10 ~10 "
                 "+10 +45 -45 :45 -10 ~10 +10 +52 -52 :52 -10 ~10 +10 +BE -BE :BE -10 ~10"}));

// UTF-8 text: every character beyond ASCII is one step of its own, ASCII
// around it as ever.
INSTANTIATE_TEST_SUITE_P(
    Text, Types,
    ::testing::Values(
        TypeCase{"TYPE \xC3\xBC\xC3\x9F", 0, "=U+00FC :U+00FC ~10 =U+00DF :U+00DF ~10"}, // üß
        TypeCase{"TYPE O\xC3\xB9", 0, "+10 +4F -4F :4F -10 ~10 =U+00F9 :U+00F9 ~10"},    // Où
        TypeCase{"TYPE \xC2\xBF\xC3\xB1", 0, "=U+00BF :U+00BF ~10 =U+00F1 :U+00F1 ~10"}, // ¿ñ
        TypeCase{"TYPE \xD0\x9F\xD1\x80", 0, "=U+041F :U+041F ~10 =U+0440 :U+0440 ~10"}, // Пр
        TypeCase{"TYPE \xE6\x97\xA5\xE2\x82\xAC", 0,
                 "=U+65E5 :U+65E5 ~10 =U+20AC :U+20AC ~10"}, // 日€
        TypeCase{"TYPE \xF0\x9F\x98\x80!", 0,
                 "=U+1F600 :U+1F600 ~10 +10 +31 -31 :31 -10 ~10"}, // an emoji, then !
        TypeCase{"TYPE <CTRL \xC3\xA4>", 0,
                 "+11 :push 11 ~10 =U+00E4 :U+00E4 ~10 -11 :pull 11 ~10"},
        TypeCase{"TYPE <\xC3\xA4>", RC_BAD_KEY_NAME, ""}));

// Text that is not UTF-8 fails before anything happens: not even the
// target is brought forward.
TEST_F(Typing, TextThatIsNotUtf8TypesNothing) {
  // Good characters in front of the bad bytes make no difference: "ab" in the first line and the
  // ENTER in the last are not typed either, so the whole text must be checked before the first
  // event.
  for (const char *line : {
           "TYPE ab\xFF\xFE"
           "cd",                    // bytes that begin nothing
           "TYPE a\xC3",            // cut short at the end
           "TYPE \xE2\x82x",        // cut short by ASCII
           "TYPE \xA9",             // a lone continuation byte
           "TYPE \xC0\xAF",         // an overlong "/"
           "TYPE \xE0\x80\xAF",     // the same in three bytes
           "TYPE \xED\xA0\x80",     // a surrogate
           "TYPE \xF4\x90\x80\x80", // beyond U+10FFFF
           "TYPE <ENTER>\xC3",
       }) {
    // Each line needs an empty log, because the check below is that nothing at all was logged.
    log.clear();
    EXPECT_EQ(run(line, 0x1001), RC_BAD_TEXT) << ::testing::PrintToString(line);
    EXPECT_EQ(log, Lines{}) << ::testing::PrintToString(line);
  }
}

// Whatever the text, its characters press no browser, media, launch or
// lock key: only the US keys of printable ASCII and Shift.
TEST_F(Typing, TextPressesNoBrowserMediaOrLockKey) {
  std::string line = "TYPE ";
  // Every printable ASCII character from space to `~`. The `<` is doubled, as a single one would
  // open a key name.
  for (char c = 0x20; c < 0x7F; ++c)
    line += c == '<' ? std::string("<<") : std::string(1, c);
  // Seven characters beyond ASCII, two to four bytes each; the count at the end of the test relies
  // on that number.
  line += "\xC3\xA4\xC3\xA9\xE2\x82\xAC\xD0\x96\xCE\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
  EXPECT_EQ(run(line), 0);
  for (const auto &l : only("keybd_event")) {
    unsigned vk = std::stoul(l.substr(14, 2), nullptr, 16);
    // Shift, space, the digits, the letters and the two blocks of punctuation keys. The Windows
    // browser, volume, media and launch keys (0xA6 to 0xB7) lie just below 0xBA, and Caps Lock
    // (0x14) and Num Lock (0x90) fall outside the ranges too.
    EXPECT_TRUE(vk == 0x10 || vk == 0x20 || (vk >= 0x30 && vk <= 0x39) ||
                (vk >= 0x41 && vk <= 0x5A) || (vk >= 0xBA && vk <= 0xC0) ||
                (vk >= 0xDB && vk <= 0xDE))
        << l;
  }
  EXPECT_EQ(only("typeCharacter").size(), 7u);
}

// "<SHIFT x" gives x its shifted United States meaning; the characters
// arrive as characters, whatever the Shift events around them were.
TEST_F(Typing, HeldShiftGivesTheUsMeaning) {
  std::vector<std::pair<uint32_t, ombrix::UsKey>> typed;
  // The lambda below captures nothing, which lets it convert to a plain function pointer, so it
  // reaches the local vector through this static.
  static std::vector<std::pair<uint32_t, ombrix::UsKey>> *sink;
  sink = &typed;
  // A copy of the simulated desktop with one function replaced; key events still go where they
  // went before.
  ombrix::Desktop recording = ombrix::simulated::desktop;
  recording.typeCharacter = [](uint32_t c, ombrix::UsKey us) { sink->push_back({c, us}); };
  ombrix::useDesktop(&recording);
  // Held Shift turns 1, a and ; into !, A and :, leaves the character 233 as it is, and no longer
  // applies to the x behind the `>`.
  EXPECT_EQ(run("TYPE <SHIFT 1a;\xC3\xA9>x"), 0);
  EXPECT_EQ(run("TYPE <SHIFT aBc>"), 0); // B's own Shift ends the held one
  EXPECT_EQ(run("TYPE <SHIFT"), 0);
  EXPECT_EQ(run("TYPE q"), 0); // still held from the line before
  std::string text;
  // Characters beyond ASCII are written as their decimal code in angle brackets.
  for (auto &[c, us] : typed)
    text += c < 128 ? std::string(1, char(c)) : "<" + std::to_string(c) + ">";
  EXPECT_EQ(text, "!A:<233>xABcQ");
  // `recording` is a local, so the simulated desktop is put back before it goes out of scope. The
  // checks above are EXPECTs, which do not leave the test early, so this line is reached.
  ombrix::useDesktop(&ombrix::simulated::desktop);
}

// Everything typed before a bad name stays typed; held keys stay held.
INSTANTIATE_TEST_SUITE_P(BadKeyNames, Types,
                         ::testing::Values(TypeCase{"TYPE <FOO>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <123>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <F25>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <NUMPAD10>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <SHIFTabc>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <\tENTER>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <\x1a", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <(ENTER)>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <==>", RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE <" + std::string(300, 'A'),
                                                    RC_BAD_KEY_NAME, ""},
                                           TypeCase{"TYPE x<CTRL <FOO>", RC_BAD_KEY_NAME,
                                                    "+58 -58 :58 ~10 +11 :push 11 ~10"}));

TEST_F(Typing, ThirteenthHeldKeyIsRefusedBeforeAnythingIsPressed) {
  std::string line = "TYPE ";
  // No name is closed, so every key stays held and the thirteenth exceeds the limit of twelve.
  for (int i = 0; i < 13; ++i)
    line += "<F" + std::to_string(i + 1) + " ";
  EXPECT_EQ(run(line), RC_BAD_KEY_NAME);
  auto downs = only("keybd_event");
  ASSERT_EQ(downs.size(), 12u);
  EXPECT_EQ(downs.back(), "keybd_event 0x7B down"); // F12; F13 never pressed
  // The first line left twelve keys down, yet the next may hold twelve of its own: the limit
  // counts per line.
  log.clear();
  std::string full = "TYPE ";
  for (int i = 0; i < 12; ++i)
    full += "<F" + std::to_string(i + 1) + " ";
  EXPECT_EQ(run(full + ">>>>>>>>>>>>x"), 0);
  // Twelve keys down, twelve up, and the x down and up. The x shows that the line went on after
  // the last release.
  EXPECT_EQ(only("keybd_event").size(), 12u + 12u + 2u);
}

// The `>` finds no key opened by its own line, so it is typed as a character and Control stays
// down.
TEST_F(Typing, KeysHeldByAnEarlierLineAreNotReleasedByALaterOne) {
  run("TYPE <CTRL");
  log.clear();
  run("TYPE >");
  EXPECT_EQ(events(), "+10 +BE -BE :BE -10 ~10");
}

TEST_F(Typing, CurrentTypeDelayAppliesToEveryPause) {
  run("TYPEDELAY 0");
  run("TYPE a<ENTER>");
  // One pause after the letter, one after Enter goes down and one after it goes up.
  EXPECT_EQ(only("Sleep"), (Lines{"Sleep 0", "Sleep 0", "Sleep 0"}));
  log.clear();
  run("TYPEDELAY 3");
  run("TYPE <SHIFT>");
  EXPECT_EQ(only("Sleep"), (Lines{"Sleep 3", "Sleep 3"}));
}

TEST_F(Typing, TraceLinesAsAViewerShowsThem) {
  run("TYPE Hi<ENTER>");
  EXPECT_EQ(trace(), (Lines{"48", "49", "push 0D", "pull 0D"}));
}

// A byte without a key of its own in the map stands for itself, unshifted, as 200 and 127 do.
// Characters that share a key differ only in `shift`: the comma and `<` are both 0xBC.
TEST(KeyMaps, CharactersAndNames) {
  struct Char {
    unsigned char c, vk, shift;
  } chars[] = {{'a', 0x41, 0}, {'A', 0x41, 1}, {'<', 0xBC, 1}, {',', 0xBC, 0}, {9, 0x09, 0},
               {10, 0x0A, 0},  {200, 200, 0},  {' ', 0x20, 0}, {'0', 0x30, 0}, {'~', 0xC0, 1},
               {127, 127, 0},  {'"', 0xDE, 1}, {'z', 0x5A, 0}};
  for (const auto &c : chars) {
    EXPECT_EQ(charKeyMap.vk[c.c], c.vk) << int(c.c);
    EXPECT_EQ(charKeyMap.shift[c.c], c.shift) << int(c.c);
  }

  struct Name {
    const char *name;
    int code;
  } names[] = {{"ENTER", 0x0D}, {"RETURN", 0x0D}, {"ALT", 0x12}, {"F24", 0x87},   {"CNTL", 0x11},
               {"BACK", 0x08},  {"SCROLL", 0x91}, {"F25", -1},   {"NUMPAD10", -1}};
  ParserState p{};
  for (const auto &n : names) {
    std::snprintf(p.token, sizeof p.token, "%s", n.name);
    int position = lookupName(p, keyNameTable.names, NAME_SLOT);
    // `lookupName` counts from 1, so the code sits one place lower; -1 stands for a name that is
    // not in the table.
    EXPECT_EQ(position ? keyNameTable.codes[position - 1] : -1, n.code) << n.name;
  }
}

// What a backend's beginText reads ahead: the characters as the keystroke
// player will type them, key names left out.
TEST(TypedText, TheCharactersALineWillType) {
  // Control characters are left out along with the key names, and the walk ends at bytes that are
  // not UTF-8: "a\xC3" gives just "a".
  struct Case {
    const char *text, *characters;
  } cases[] = {
      {"a<SHIFT bc>d", "abcd"},
      {"<< x >", "< x >"},
      {"<CTRL<ALT<DELETE>>>z", "z"},
      {"< ctrl >e", "e"},
      {"\t\x01q", "q"},
      {"\xC3\xA9<ENTER>\xD0\x96", "\xC3\xA9\xD0\x96"},
      {"a\xC3", "a"},
      {"", ""},
  };
  for (const Case &c : cases) {
    TypedText walk{c.text, 0};
    std::string got;
    // Zero marks the end of the text, so it can never be a character.
    while (uint32_t character = nextTypedCharacter(walk, decodeUtf8)) {
      char utf8[4];
      // Encodes up to U+07FF, enough for these cases. U+0416 gives 0xC0 | 0x10 = 0xD0 and 0x80 |
      // 0x16 = 0x96. A larger character would append nothing and fail the comparison.
      int n = character < 0x80    ? (utf8[0] = char(character), 1)
              : character < 0x800 ? (utf8[0] = char(0xC0 | character >> 6),
                                     utf8[1] = char(0x80 | (character & 0x3F)), 2)
                                  : 0;
      got.append(utf8, size_t(n));
    }
    EXPECT_EQ(got, c.characters) << ::testing::PrintToString(std::string(c.text));
  }
}

} // namespace
