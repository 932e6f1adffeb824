// Real programs from Debian on other layouts: a Qt editor (featherpad) and a
// GTK editor (mousepad) receive printable ASCII and random text under de
// and fr, and text beyond ASCII (German, French, Cyrillic, Greek, CJK,
// emoji; ASCII on ru and gr; ^ and ` from spare keycodes on de), and give it
// back through their own save (Ctrl+S); a line whose own keys open the
// editor's Save dialog types the file name into it; the keyboard grab of
// their own menus (<ALT f>) and of a GTK combo box's popup (zenity) keeps the
// line going.
#include "x11_fixture.h"

namespace {

using namespace x11test;

struct Program {
  const char *name, *path;
};
const Program programs[] = {{"featherpad", "/usr/bin/featherpad"},
                            {"mousepad", "/usr/bin/mousepad"}};
void PrintTo(const Program &program, std::ostream *out) { *out << program.path; }

// A program of the list with something to type into it; skipped where the
// program is not installed.
template <class What>
class InProgram : public X11, public ::testing::WithParamInterface<std::tuple<Program, What>> {
protected:
  void SetUp() override {
    X11::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(std::get<0>(this->GetParam()).path)) GTEST_SKIP() << "not installed";
    // Their settings and caches in the test's own directory.
    if (const char *home = std::getenv("HOME")) savedHome = home;
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  void TearDown() override {
    X11::TearDown();
    if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  std::string savedHome;
};

class X11Programs : public InProgram<const char *> {};
INSTANTIATE_TEST_SUITE_P(Layouts, X11Programs,
                         ::testing::Combine(::testing::ValuesIn(programs),
                                            ::testing::Values("de", "fr")),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param);
                         });

// Waits until `path` holds `size` bytes (or ten seconds passed).
std::string fileOnceItHolds(const fs::path &path, size_t size) {
  for (auto until = Clock::now() + 10s;
       Clock::now() < until && (!fs::exists(path) || fs::file_size(path) < size);)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  return fs::exists(path) ? slurp(path) : "";
}

TEST_P(X11Programs, TypeExactTextThatTheirOwnSaveGivesBack) {
  auto [program, layout] = GetParam();
  setLayout(layout);
  fs::path file = dir / (std::string(program.name) + "-" + layout + ".txt");
  std::ofstream(file).close();
  processes.push_back(spawn({program.path, file.string()}, nullptr, dir / "program-output"));
  std::string printable;
  for (char ch = 0x20; ch < 0x7F; ++ch)
    printable += ch;
  std::string text = printable + randomPrintable(500, 11);
  Outcome r = drive(Driver::Host, "FIND TITLE(" + file.string() + ")\nTYPEDELAY 0\nTYPE " +
                                      asTypeText(text) + "\nTYPE <CTRL s>\n");
  EXPECT_EQ(r.out.substr(0, 9), "result 0x") << r.err;
  EXPECT_EQ(r.out.find("0x0800000B"), std::string::npos) << r.out;
  std::string saved = fileOnceItHolds(file, text.size());
  if (!saved.empty() && saved.back() == '\n') saved.pop_back(); // an editor's final newline
  EXPECT_EQ(saved, text);
}

struct Text {
  const char *name, *layout;
  std::string text; // UTF-8, "<" never in it
};
std::string caretsAndGraves() { // ^ and ` among letters, 200 of them
  std::string text;
  unsigned seed = 3;
  const char *pieces[] = {"^", "`", "a", "e", " ", "^^", "``"};
  for (int i = 0; i < 200; ++i)
    text += pieces[((seed = seed * 1103515245u + 12345u) >> 16) % 7];
  return text;
}
const std::string mixed = "Привет, мир! Καλημέρα κόσμε 你好，世界 😀 ok";
const std::string ascii =
    "abcdefghijklmnopqrstuvwxyz ABCXYZ 0123456789 !\"#$%&'()*+,-./:;=>?@[\\]^_`{|}~";
const Text texts[] = {
    {"GermanOnDe", "de", "Grüße aus Köln, 5 € – Äpfel, Öl, Übermaß; «ß» @ {|} ~ µ"},
    {"FrenchOnFr", "fr", "Où est l'élève ? Ça coûte 5 € à Noël, être naïf"},
    {"SpanishOnUs", "us", "¿Qué tal? ¡Mañana! Señor Muñoz"},
    {"MixedOnUs", "us", mixed},
    {"MixedOnDe", "de", mixed},
    {"AsciiOnRu", "ru", ascii},
    {"AsciiOnGr", "gr", ascii},
    {"CaretsOnDe", "de", caretsAndGraves()},
};

void PrintTo(const Text &t, std::ostream *out) { *out << t.name; }

class X11ProgramText : public InProgram<Text> {};
INSTANTIATE_TEST_SUITE_P(Texts, X11ProgramText,
                         ::testing::Combine(::testing::ValuesIn(programs),
                                            ::testing::ValuesIn(texts)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// At TYPEDELAY 0, the text arrives exactly and the keymap is as it was.
TEST_P(X11ProgramText, TypeTextBeyondAsciiThatTheirOwnSaveGivesBack) {
  auto [program, t] = GetParam();
  setLayout(t.layout);
  std::string before = keymapDump();
  fs::path file = dir / (std::string(program.name) + "-" + t.name + ".txt");
  std::ofstream(file).close();
  processes.push_back(spawn({program.path, file.string()}, nullptr, dir / "program-output"));
  Outcome r = drive(Driver::Host, "FIND TITLE(" + file.string() + ")\nTYPEDELAY 0\nTYPE " + t.text +
                                      "\nTYPE <CTRL s>\n");
  EXPECT_EQ(r.out.substr(0, 9), "result 0x") << r.err;
  EXPECT_EQ(r.out.find("0x080000"), std::string::npos) << r.out;
  std::string saved = fileOnceItHolds(file, t.text.size());
  if (!saved.empty() && saved.back() == '\n') saved.pop_back();
  EXPECT_EQ(saved, t.text);
  EXPECT_EQ(keymapDump(), before);
}

// `<CTRL s>` opens the Save dialog of an untitled document; the name typed
// after it on the same line goes into the dialog, another window of the
// same program, and <ENTER> saves.
TEST_P(X11Programs, KeysGoOnIntoTheProgramsOwnSaveDialog) {
  auto [program, layout] = GetParam();
  if (std::string(layout) != "de") GTEST_SKIP() << "once is enough";
  setLayout(layout);
  processes.push_back(spawn({program.path}, nullptr, dir / "program-output"));
  // A short name: the line types at the dialog's pace.
  fs::path file = "/tmp/ombrix-" + std::to_string(getpid()) + ".txt";
  fs::remove(file);
  Outcome r = runShell(command(Driver::Runner, "FIND TITLE(Untitled)\nTYPE Saved: #{}\n"
                                               "TYPEDELAY 300\nTYPE <CTRL s>" +
                                                   file.string() + "<ENTER>\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string saved = fileOnceItHolds(file, 10);
  if (!saved.empty() && saved.back() == '\n') saved.pop_back();
  EXPECT_EQ(saved, "Saved: #{}");
  fs::remove(file);
}

// `<ALT f>` opens the File menu, whose keyboard grab is the editor's own:
// the line goes on, and the menu's "s" saves.
TEST_P(X11Programs, TheirOwnMenuTakesTheKeysAfterAltF) {
  auto [program, layout] = GetParam();
  if (std::string(layout) != "de") GTEST_SKIP() << "once is enough";
  setLayout(layout);
  fs::path file = dir / (std::string(program.name) + "-menu.txt");
  std::ofstream(file).close();
  processes.push_back(spawn({program.path, file.string()}, nullptr, dir / "program-output"));
  Outcome r = runShell(
      command(Driver::Runner, "FIND TITLE(" + file.string() + ")\nTYPE From the menu<ALT f>s\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string saved = fileOnceItHolds(file, 13);
  if (!saved.empty() && saved.back() == '\n') saved.pop_back();
  EXPECT_EQ(saved, "From the menu");
}

// A GTK combo box opened with Alt+Down maps its popup and grabs the
// keyboard on it: the popup takes the line's keys (Down, Enter picks the
// second value), and the rest goes on into the form, which zenity prints.
TEST_F(X11, AComboBoxPopupTakesTheKeys) {
  if (!fs::exists("/usr/bin/zenity")) GTEST_SKIP() << "zenity is not installed";
  std::string title = "Ombrix form " + std::to_string(getpid());
  fs::path printed = dir / "form";
  processes.push_back(
      spawn({"/usr/bin/zenity", "--forms", "--title", title, "--text", "Pick", "--add-combo",
             "Value", "--combo-values", "alpha|beta|gamma", "--add-entry", "Name"},
            nullptr, printed));
  // The popup opens in its own time: a pause after each key.
  Outcome r =
      drive(Driver::Runner, "FIND TITLE(" + title + ")\nTYPEDELAY 200\n" +
                                "TYPE <ALT <DOWN>><DOWN><ENTER><TAB>named<TAB><TAB><ENTER>\n");
  EXPECT_EQ(r.status, 0) << r.err;
  for (auto until = Clock::now() + 10s; Clock::now() < until && slurp(printed).empty();)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(printed), "beta|named\n");
}

} // namespace

namespace {

using namespace x11test;

// LibreOffice Writer takes a release and a press of one key at one time for
// key repeat: doubled letters at TYPEDELAY 0 arrive all the same. Saved as
// text through its own Ctrl+S and the format question that follows.
TEST_F(X11, DoubledLettersIntoLibreOfficeWriter) {
  const char *soffice = "/usr/bin/soffice";
  if (!fs::exists(soffice)) GTEST_SKIP() << "LibreOffice is not installed";
  fs::path file = dir / "writer.txt";
  std::ofstream(file).close();
  std::string home = "HOME=" + (dir / "home").string();
  fs::create_directories(dir / "home");
  int pid = fork();
  if (pid == 0) {
    putenv(const_cast<char *>(home.c_str()));
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    execl(soffice, soffice, "--norestore", "--nologo", "--writer", file.c_str(), nullptr);
    _exit(127);
  }
  processes.push_back(pid);
  // Until Writer shows its window (a first start takes a while).
  auto untilFound = [&](const std::string &script) {
    for (auto until = Clock::now() + 90s; Clock::now() < until; std::this_thread::sleep_for(500ms))
      if (drive(Driver::Runner, script).status == 0) return true;
    return false;
  };
  ASSERT_TRUE(untilFound("FIND TITLE(writer.txt - LibreOffice Writer)\n"));
  std::this_thread::sleep_for(2s); // its document area takes the keys a little later
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += "Kaffee Tee Boot Schiff Zoo Moos, aa bb ll ss ";
  text.pop_back();
  Outcome r = drive(Driver::Runner, "FIND TITLE(writer.txt - LibreOffice Writer)\nTYPEDELAY 0\n"
                                    "TYPE " +
                                        text + "\nWAIT 500\nTYPE <CTRL s>\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(untilFound("FIND TITLE(Confirm File Format)\nTYPE <ENTER>\n"));
  std::string saved;
  for (auto until = Clock::now() + 20s; Clock::now() < until && saved.size() < text.size();
       std::this_thread::sleep_for(200ms))
    saved = slurp(file);
  if (saved.rfind("\xEF\xBB\xBF", 0) == 0) saved.erase(0, 3); // its byte-order mark
  while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r'))
    saved.pop_back();
  EXPECT_EQ(saved, text);
}

} // namespace
