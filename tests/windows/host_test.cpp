// OMBRIX.dll in a host program, as a host would use it: a top-level window
// with an edit control, the library loaded with LoadLibrary and ombrixText
// looked up by name, driven line by line, against real windows (run under
// Wine on a virtual X server) and real programs: notepad.exe, and a form of
// three edit fields (form.cpp) as another program whose windows come, hide,
// take the front and go.
//
// Focus under Wine on a bare virtual X server (no window manager), as found
// here: TYPE runs on this thread and calls SetForegroundWindow and SetFocus
// on the host's top-level window, whose window procedure hands the focus on
// to its edit control on WM_SETFOCUS, as any program with an edit field
// does. The key events wait in this thread's queue while the library types
// and are delivered, with the Shift state of their moment, when the host
// pumps its messages afterwards; no second thread or AttachThreadInput is
// needed. For another program's window (notepad, or this window typed into
// by ombrix-run.exe) SetForegroundWindow alone does it: SetFocus from
// another thread has no effect, and the program's own activation puts the
// focus on its edit control.
#include <ombrix.h>

#include "platform/desktop.h"
#include "platform/simulated.h"

#include <windows.h>

#include "form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

OmbrixTextFunction ombrixTextFromDll;

// Runs the messages that are waiting, and those that come, until none has
// come for `quietMs`.
void pumpMessages(DWORD quietMs = 100) {
  DWORD last = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      last = GetTickCount();
    }
    if (GetTickCount() - last >= quietMs) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// One line through the DLL, in a writable copy, as a host passes it.
OmbrixResult run(HWND window, const std::string &line) {
  std::vector<char> text(line.begin(), line.end());
  text.push_back(0);
  OmbrixResult result = ombrixTextFromDll(window, text.data());
  pumpMessages();
  return result;
}

HWND windowOf(OmbrixResult result) { return HWND(intptr_t(result)); }

std::string windowText(HWND window) {
  char text[4096] = {};
  SendMessageA(window, WM_GETTEXT, sizeof text, LPARAM(text));
  return text;
}

// The host's window: a title of its own and an edit control filling it.
struct HostWindow {
  HWND frame = nullptr, edit = nullptr;
  std::string title;

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto *self = reinterpret_cast<HostWindow *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_SETFOCUS && self && self->edit) {
      SetFocus(self->edit);
      return 0;
    }
    return DefWindowProcA(window, message, w, l);
  }

  explicit HostWindow(const std::string &titleText) : title(titleText) {
    static ATOM registered = [] {
      WNDCLASSA c{};
      c.lpfnWndProc = procedure;
      c.hInstance = GetModuleHandleA(nullptr);
      c.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
      c.lpszClassName = "OmbrixTestHost";
      return RegisterClassA(&c);
    }();
    EXPECT_NE(registered, 0);
    frame = CreateWindowExA(0, "OmbrixTestHost", title.c_str(), WS_OVERLAPPEDWINDOW, 40, 40, 600,
                            300, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    SetWindowLongPtrA(frame, GWLP_USERDATA, LONG_PTR(this));
    edit = CreateWindowExA(0, "EDIT", "",
                           WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0,
                           0, 580, 250, frame, nullptr, GetModuleHandleA(nullptr), nullptr);
    ShowWindow(frame, SW_SHOWNORMAL);
    UpdateWindow(frame);
    pumpMessages();
  }
  ~HostWindow() {
    DestroyWindow(frame);
    pumpMessages(20);
  }
};

std::string uniqueTitle(const char *what) {
  return std::string("Ombrix Test Host ") + what + " " + std::to_string(GetCurrentProcessId());
}

class Host : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    HMODULE dll = LoadLibraryA("OMBRIX.dll");
    ASSERT_NE(dll, nullptr) << "LoadLibrary(OMBRIX.dll) failed: " << GetLastError();
    ombrixTextFromDll = reinterpret_cast<OmbrixTextFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "ombrixText")));
    ASSERT_NE(ombrixTextFromDll, nullptr);
    run(nullptr, "TYPEDELAY 2");
  }
};

TEST_F(Host, FindReturnsTheWindowByATitlePrefixInAnyCase) {
  HostWindow host(uniqueTitle("Find"));
  std::string prefix = host.title.substr(0, host.title.size() - 2);
  for (char &c : prefix)
    c = char(c >= 'A' && c <= 'Z' ? c + 32 : c >= 'a' && c <= 'z' ? c - 32 : c);
  EXPECT_EQ(windowOf(run(nullptr, "FIND TITLE(" + prefix + ")")), host.frame) << prefix;
  EXPECT_EQ(windowOf(run(nullptr, "find t(" + host.title + ") CLASS(whatever)")), host.frame);
}

TEST_F(Host, FindOfATextThatIsNoPrefixGivesUpAfterAboutSixSeconds) {
  HostWindow host(uniqueTitle("NoPrefix"));
  auto start = Clock::now();
  EXPECT_EQ(run(nullptr, "FIND TITLE(Test Host NoPrefix)"), 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 5.9);
  EXPECT_LT(seconds, 30.0);
}

TEST_F(Host, TypeTypesIntoTheEditControlCharacterForCharacter) {
  HostWindow host(uniqueTitle("Type"));
  OmbrixResult found = run(nullptr, "FIND TITLE(" + host.title + ")");
  ASSERT_EQ(windowOf(found), host.frame);
  struct Case {
    std::string line, typed;
  } cases[] = {
      {"TYPE Hello, World 42!", "Hello, World 42!"},
      {"TYPE abcxyz ABCXYZ 0123456789", "abcxyz ABCXYZ 0123456789"},
      {R"(TYPE `-=[]\;',./)", R"(`-=[]\;',./)"},
      {R"(TYPE ~!@#$%^&*()_+{}|:"?)", R"(~!@#$%^&*()_+{}|:"?)"},
      {"TYPE a<<b>c", "a<b>c"},
      {"TYPE x<ENTER>y", "x\r\ny"},
      {"TYPE <SHIFT abc>d", "ABCd"},
      {"TYPE  two blanks", " two blanks"},
  };
  for (const auto &c : cases) {
    SetWindowTextA(host.edit, "");
    EXPECT_EQ(run(windowOf(found), c.line), 0) << c.line;
    EXPECT_EQ(windowText(host.edit), c.typed) << c.line;
  }
}

// The debug-output channel read as debug viewers read it: the texts of one
// process (this one unless told; 0 for any), joined and cut into lines at
// each "\n". `onStep(n)` runs on the reader's thread when the n-th text other
// than "\n" has come: the writer waits in its next OutputDebugStringA until
// it returns, so a test can change the desktop between two typing steps.
class ChannelReader {
public:
  explicit ChannelReader(DWORD process = GetCurrentProcessId(),
                         std::function<void(int)> onStep = {})
      : process_(process), onStep_(std::move(onStep)) {
    mapping_ =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
    bufferReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    dataReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    view_ = static_cast<const char *>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    thread_ = std::thread([this] { read(); });
    SetEvent(bufferReady_);
  }
  ~ChannelReader() {
    stop_ = true;
    thread_.join();
    UnmapViewOfFile(view_);
    CloseHandle(dataReady_);
    CloseHandle(bufferReady_);
    CloseHandle(mapping_);
  }
  bool ready() const { return mapping_ && bufferReady_ && dataReady_ && view_; }
  // The lines so far, once `count` have come or two seconds have passed.
  Lines lines(size_t count) {
    for (int i = 0; i < 200 && snapshot().size() < count; ++i)
      Sleep(10);
    return snapshot();
  }

private:
  DWORD process_;
  std::function<void(int)> onStep_;
  int steps_ = 0;
  HANDLE mapping_, bufferReady_, dataReady_;
  const char *view_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;

  void read() {
    while (!stop_) {
      if (WaitForSingleObject(dataReady_, 20) != WAIT_OBJECT_0) continue;
      DWORD pid;
      std::memcpy(&pid, view_, sizeof pid);
      if (process_ == 0 || pid == process_) {
        std::string piece(view_ + sizeof pid, strnlen(view_ + sizeof pid, 4096 - sizeof pid));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          text_ += piece;
        }
        if (piece != "\n" && onStep_) onStep_(++steps_);
      }
      SetEvent(bufferReady_);
    }
  }
  Lines snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    Lines lines;
    size_t start = 0, end;
    while ((end = text_.find('\n', start)) != std::string::npos) {
      lines.push_back(text_.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

// The trace of the same lines on the simulated desktop (the library linked
// statically, not the DLL under test).
Lines simulatedTrace(const Lines &script) {
  static std::string text;
  text.clear();
  ombrix::Desktop recording = ombrix::simulated::desktop;
  recording.OutputDebugStringA = [](const char *t) { text += t; };
  ombrix::simulated::reset();
  ombrix::useDesktop(&recording);
  for (const auto &line : script) {
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    ombrixText(ombrix::handleFromValue(0x1001), buffer.data());
  }
  Lines lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(Host, TraceOnTheDebugChannelEqualsTheSimulatedTrace) {
  HostWindow host(uniqueTitle("Trace"));
  Lines script = {"TYPE Hi <SHIFT ab>c<<d>", "TYPE <CTRL<ALT<F5>>>x<ENTER>", "TYPE <CTRL>",
                  "TYPE q<FOO>never"};
  Lines expected = simulatedTrace(script);
  ASSERT_GE(expected.size(), 20u);
  ChannelReader reader;
  ASSERT_TRUE(reader.ready());
  for (const auto &line : script)
    run(host.frame, line);
  EXPECT_EQ(reader.lines(expected.size()), expected);
}

TEST_F(Host, ShowBringsTheWindowToTheFront) {
  HostWindow host(uniqueTitle("Show"));
  HostWindow other(uniqueTitle("Other"));
  SetForegroundWindow(other.frame);
  pumpMessages();
  ASSERT_EQ(GetForegroundWindow(), other.frame);
  EXPECT_EQ(run(host.frame, "SHOW"), 0);
  EXPECT_EQ(GetForegroundWindow(), host.frame);
  EXPECT_EQ(GetFocus(), host.edit);
  // A child window as the target brings its top-level window forward.
  SetForegroundWindow(other.frame);
  pumpMessages();
  EXPECT_EQ(run(host.edit, "SHOW"), 0);
  EXPECT_EQ(GetForegroundWindow(), host.frame);
  EXPECT_EQ(run(host.edit, "TYPE child"), 0);
  EXPECT_EQ(windowText(host.edit), "child");
}

TEST_F(Host, ErrorCodesReachTheHostUnchanged) {
  HostWindow host(uniqueTitle("Errors"));
  struct Case {
    std::string line;
    OmbrixResult result;
  } cases[] = {
      {"", RC_OK},
      {"   * a comment", RC_OK},
      {"KEY anything", RC_OK},
      {"FIND NAME(x)", RC_UNKNOWN_KEYWORD},
      {"OPEN P(x)", RC_AMBIGUOUS_KEYWORD},
      {"FIND TITLE x", RC_KEYWORD_WITHOUT_VALUE},
      {"FIND TITLE(" + std::string(129, 'x') + ")", RC_VALUE_TOO_LONG},
      {"FIND TITLE(a) TITLE(b)", RC_DUPLICATE_PARAMETER},
      {"TYPEX x", RC_UNKNOWN_COMMAND},
      {"\tWAIT 1", RC_UNKNOWN_COMMAND},
      {"TYPE <FOO>", RC_BAD_KEY_NAME},
      {"TYPE <", RC_BAD_KEY_NAME},
  };
  for (const auto &c : cases)
    EXPECT_EQ(run(host.frame, c.line), c.result) << c.line;
  EXPECT_EQ(windowText(host.edit), "");
}

// Closes every window titled `title` and waits for its program to end.
void closeProgramWindows(const char *title) {
  while (HWND window = FindWindowA(nullptr, title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (HWND edit = FindWindowExA(window, nullptr, "Edit", nullptr))
      SendMessageA(edit, EM_SETMODIFY, FALSE, 0); // no question about saving
    PostMessageA(window, WM_CLOSE, 0, 0);
    if (process) {
      if (WaitForSingleObject(process, 5000) != WAIT_OBJECT_0) TerminateProcess(process, 1);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    pumpMessages(50);
  }
}

TEST_F(Host, OpenStartsNotepadAndTypeWritesIntoIt) {
  const char *title = "Untitled - Notepad";
  closeProgramWindows(title);
  EXPECT_EQ(run(nullptr, "OPEN PROGRAM(notepad.exe)"), 0);
  HWND notepad = windowOf(run(nullptr, "FIND TITLE(untitled - notepad)"));
  ASSERT_NE(notepad, nullptr) << "no notepad window within the retry time";
  HWND edit = FindWindowExA(notepad, nullptr, "Edit", nullptr);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(run(notepad, "TYPE Typed by Ombrix: 1+1=2!<ENTER><SHIFT done>"), 0);
  std::string expected = "Typed by Ombrix: 1+1=2!\r\nDONE";
  std::string text;
  for (int i = 0; i < 100 && (text = windowText(edit)) != expected; ++i)
    Sleep(50);
  EXPECT_EQ(text, expected);
  closeProgramWindows(title);
  EXPECT_EQ(FindWindowA(nullptr, title), nullptr);
}

// A path of the build as Windows programs under Wine see it (drive Z: is /).
std::string windowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string fileText(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
      text.append(chunk, got);
    std::fclose(f);
  }
  return text;
}

Lines textLines(const std::string &text) {
  Lines lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  return lines;
}

std::string tempPath(const std::string &name) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  return std::string(temp) + "ombrix-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

// What ombrix-run.exe did with a script: its exit status and the lines of its
// standard output and error, which go to one file.
struct RunnerOutcome {
  DWORD status = 0;
  Lines output;
  std::string script;
};

// ombrix-run.exe with `options` on `lines` in a process of its own, while this
// thread goes on pumping its messages (the runner may type into a window of
// this thread, and the test may close one).
RunnerOutcome runRunner(const Lines &lines, const std::string &options) {
  static int serial = 0;
  RunnerOutcome outcome;
  std::string base = tempPath("runner-" + std::to_string(++serial));
  outcome.script = base + ".ombrix";
  std::string err = base + ".err";
  if (FILE *f = std::fopen(outcome.script.c_str(), "wb")) {
    for (const auto &l : lines)
      std::fprintf(f, "%s\n", l.c_str());
    std::fclose(f);
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE errFile = CreateFileA(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(errFile, INVALID_HANDLE_VALUE);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = errFile;
  startup.hStdError = errFile;
  std::string program = windowsPath(OMBRIX_RUN_EXE);
  std::string command = "\"" + program + "\" " + options + " \"" + outcome.script + "\"";
  PROCESS_INFORMATION process{};
  bool started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &process);
  CloseHandle(errFile);
  EXPECT_TRUE(started) << command;
  if (started) {
    DWORD start = GetTickCount();
    while (MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 100, QS_ALLINPUT) !=
               WAIT_OBJECT_0 &&
           GetTickCount() - start < 60000)
      pumpMessages(0);
    pumpMessages();
    GetExitCodeProcess(process.hProcess, &outcome.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  outcome.output = textLines(fileText(err));
  DeleteFileA(outcome.script.c_str());
  DeleteFileA(err.c_str());
  return outcome;
}

// ombrix-run.exe --trace typing into this host's window: its standard error
// holds the trace read back from the debug-output channel, in order with its
// own message about the failing line.
TEST_F(Host, RunnerTracePrintsTheChannelsLinesInOrder) {
  HostWindow host(uniqueTitle("Runner"));
  Lines lines = {"FIND TITLE(" + host.title + ")", "TYPEDELAY 2", "TYPE Hi <SHIFT ab><ENTER>",
                 "TYPE q<FOO>"};
  RunnerOutcome r = runRunner(lines, "--trace");
  Lines expected = simulatedTrace(Lines(lines.begin() + 1, lines.end()));
  expected.push_back(r.script + ":4: RC_BAD_KEY_NAME (0x0800000D): TYPE q<FOO>");
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(windowText(host.edit), "Hi AB\r\nq");
}

// --- Which window gets the keys ---

// The form program (form.cpp): another program whose window holds three edit
// fields, filled with TAB and sent with ENTER. It writes
// "first|second|third" to its file, hides its window and ends 700 ms later,
// as a program slow to end does. A Windows program, not a console one: Wine
// would give a console program started by OPEN a console window of its own,
// which comes to the front.
// Starts `program` with NUL as its standard handles (Wine would hand on this
// process's otherwise); returns its process handle, or null.
HANDLE startWithNul(const std::string &program, std::string command, BOOL inherit, DWORD flags) {
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION started{};
  BOOL ok = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, inherit, flags,
                           nullptr, nullptr, &startup, &started);
  CloseHandle(nul);
  if (!ok) return nullptr;
  CloseHandle(started.hThread);
  return started.hProcess;
}

// A host that unloads the DLL while its lines hold keys, or ends with it
// loaded: the keys go up with the DLL, and the user's next keys are no
// Ctrl+Shift combinations. A copy under a name of its own is a module of its
// own, which FreeLibrary unloads; the ending host is this program in its
// "--exit-holding-keys" mode.
TEST_F(Host, KeysLeftHeldGoUpWhenTheHostUnloadsTheDllOrEnds) {
  HostWindow host(uniqueTitle("Unload"));
  char path[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameA(GetModuleHandleA("OMBRIX.dll"), path, MAX_PATH), 0u);
  std::string copy = std::string(path) + ".unload.dll";
  ASSERT_TRUE(CopyFileA(path, copy.c_str(), FALSE)) << GetLastError();
  HMODULE dll = LoadLibraryA(copy.c_str());
  ASSERT_NE(dll, nullptr) << GetLastError();
  auto text = reinterpret_cast<OmbrixTextFunction>(
      reinterpret_cast<void *>(GetProcAddress(dll, "ombrixText")));
  ASSERT_NE(text, nullptr);
  char find[256];
  std::snprintf(find, sizeof find, "FIND TITLE(%s)", host.title.c_str());
  HWND found = windowOf(text(nullptr, find));
  EXPECT_EQ(found, host.frame);
  char hold[] = "TYPE <CTRL<SHIFT ";
  EXPECT_EQ(text(found, hold), 0);
  pumpMessages();
  EXPECT_NE(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0) << "the line holds Shift";
  EXPECT_NE(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0) << "the line holds Ctrl";
  FreeLibrary(dll);
  pumpMessages();
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0) << "unloaded: Shift was released";
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0) << "unloaded: Ctrl was released";
  DeleteFileA(copy.c_str());

  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  HANDLE ending = startWithNul(self, std::string("\"") + self + "\" --exit-holding-keys", FALSE, 0);
  ASSERT_NE(ending, nullptr);
  ASSERT_EQ(WaitForSingleObject(ending, 30000), WAIT_OBJECT_0);
  DWORD status = 1;
  GetExitCodeProcess(ending, &status);
  CloseHandle(ending);
  EXPECT_EQ(status, 0u) << "the ending host held Ctrl and Shift";
  pumpMessages();
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0) << "ended: Shift was released";
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0) << "ended: Ctrl was released";
}

std::string formProgramPath() { return windowsPath(OMBRIX_FORM_EXE); }

std::string formArguments(const std::string &title, const std::string &file) {
  return "\"" + title + "\" \"" + file + "\"";
}

// The visible top-level window titled `title`, once there is one.
HWND waitForWindow(const std::string &title) {
  for (int i = 0; i < 400; ++i) {
    HWND window = FindWindowA(nullptr, title.c_str());
    if (window && IsWindowVisible(window)) return window;
    pumpMessages(0);
    Sleep(50);
  }
  return nullptr;
}

bool waitUntilHidden(HWND window) {
  for (int i = 0; i < 400 && IsWindowVisible(window); ++i) {
    pumpMessages(0);
    Sleep(5);
  }
  return !IsWindowVisible(window);
}

// The form's file, once it is there (it is moved into place whole).
std::string formResult(const std::string &file) {
  for (int i = 0; i < 400; ++i) {
    if (GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES) return fileText(file);
    pumpMessages(0);
    Sleep(25);
  }
  return "(no result)";
}

std::string formFields(HWND form) {
  std::string fields;
  for (HWND edit = nullptr; (edit = FindWindowExA(form, edit, "Edit", nullptr));)
    fields += windowText(edit) + "|";
  return fields;
}

// A form started as a program of its own, with standard handles of its own
// (an inherited standard error would keep CTest waiting for it).
struct Form {
  std::string title, file;
  HANDLE process = nullptr;
  HWND frame = nullptr;

  explicit Form(const std::string &name) : title(uniqueTitle(name.c_str())), file(tempPath(name)) {
    DeleteFileA(file.c_str());
    std::string program = formProgramPath();
    std::string command = "\"" + program + "\" " + formArguments(title, file);
    process = startWithNul(program, command, TRUE, 0);
    frame = waitForWindow(title);
  }
  ~Form() {
    if (frame && IsWindow(frame)) PostMessageA(frame, WM_CLOSE, 0, 0);
    if (process) {
      if (WaitForSingleObject(process, 5000) != WAIT_OBJECT_0) TerminateProcess(process, 1);
      CloseHandle(process);
    }
    DeleteFileA(file.c_str());
  }
};

// Top-level windows titled `title` in the order EnumWindows gives, shown or
// not: front to back.
struct TitleSearch {
  const std::string *title;
  std::vector<HWND> found;
};

BOOL CALLBACK collectTitled(HWND window, LPARAM extra) {
  auto *search = reinterpret_cast<TitleSearch *>(extra);
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  if (*search->title == text) search->found.push_back(window);
  return TRUE;
}

std::vector<HWND> allWindowsTitled(const std::string &title) {
  TitleSearch search{&title, {}};
  EnumWindows(collectTitled, LPARAM(&search));
  return search.found;
}

TEST_F(Host, FindPassesOverAHiddenWindowToTheShownOneBehindIt) {
  HostWindow shown(uniqueTitle("Hidden"));
  HWND hidden = CreateWindowExA(0, "STATIC", shown.title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  SetWindowPos(hidden, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ASSERT_EQ(allWindowsTitled(shown.title), (std::vector<HWND>{hidden, shown.frame}))
      << "the hidden window comes first";
  EXPECT_EQ(windowOf(run(nullptr, "FIND TITLE(" + shown.title + ")")), shown.frame);
  // Shown, the same window is found: the first in front-to-back order.
  ShowWindow(hidden, SW_SHOWNORMAL);
  pumpMessages();
  EXPECT_EQ(windowOf(run(nullptr, "FIND TITLE(" + shown.title + ")")), hidden);
  DestroyWindow(hidden);
}

TEST_F(Host, FindReturnsAWindowOnceItIsShown) {
  std::string title = uniqueTitle("Later");
  std::atomic<HWND> window{nullptr};
  std::atomic<DWORD> shownAt{0};
  std::atomic<bool> done{false};
  // A window of another thread, so that it is shown while FIND runs here.
  std::thread owner([&] {
    HWND w = CreateWindowExA(0, "STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                             nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    window = w;
    DWORD start = GetTickCount();
    while (!done) {
      if (!shownAt && GetTickCount() - start >= 2000) {
        ShowWindow(w, SW_SHOWNOACTIVATE);
        shownAt = GetTickCount();
      }
      pumpMessages(0);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    DestroyWindow(w);
  });
  while (!window)
    Sleep(1);
  HWND found = windowOf(run(nullptr, "FIND TITLE(" + title + ")"));
  DWORD returnedAt = GetTickCount();
  done = true;
  owner.join();
  EXPECT_EQ(found, window.load());
  EXPECT_NE(shownAt.load(), 0u);
  EXPECT_LE(int32_t(shownAt.load() - returnedAt), 0) << "found before it was shown";
}

// Each round starts the form anew while the last round's form may still be
// ending with its window hidden: the keys must reach the new one.
TEST_F(Host, AFormScriptRunTenTimesFillsTheNewFormEveryTime) {
  std::string title = uniqueTitle("Rounds");
  std::string program = formProgramPath();
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string n = std::to_string(round);
    std::string file = tempPath("round-" + n);
    DeleteFileA(file.c_str());
    ASSERT_EQ(
        run(nullptr, "OPEN PROGRAM(" + program + ") PARAM(" + formArguments(title, file) + ")"), 0);
    HWND form = windowOf(run(nullptr, "FIND TITLE(" + title + ")"));
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(IsWindowVisible(form));
    EXPECT_EQ(run(form, "TYPE name " + n + "<TAB>street " + n + "<TAB>town " + n + "<ENTER>"), 0);
    ASSERT_EQ(formResult(file), "name " + n + "|street " + n + "|town " + n);
    // The next round starts once this form is hidden, while it ends.
    ASSERT_TRUE(waitUntilHidden(form));
    DeleteFileA(file.c_str());
  }
}

TEST_F(Host, AMinimisedTargetComesBackForShowAndType) {
  HostWindow host(uniqueTitle("Icon"));
  ShowWindow(host.frame, SW_MINIMIZE);
  pumpMessages();
  ASSERT_TRUE(IsIconic(host.frame));
  EXPECT_EQ(run(host.frame, "SHOW"), 0);
  EXPECT_FALSE(IsIconic(host.frame));
  EXPECT_EQ(GetForegroundWindow(), host.frame);

  ShowWindow(host.frame, SW_MINIMIZE);
  pumpMessages();
  ASSERT_TRUE(IsIconic(host.frame));
  EXPECT_EQ(run(host.frame, "TYPE Back from the icon: <SHIFT ok>!"), 0);
  EXPECT_EQ(windowText(host.edit), "Back from the icon: OK!");

  // Another program's window, restored on that program's own thread.
  Form form("IconForm");
  ASSERT_NE(form.frame, nullptr);
  ShowWindow(form.frame, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(form.frame));
  EXPECT_EQ(run(form.frame, "TYPE one<TAB>two<TAB>three<ENTER>"), 0);
  EXPECT_EQ(formResult(form.file), "one|two|three");
}

TEST_F(Host, ATargetGoneAfterFindGetsNoKeysAndNeitherDoesAnyOther) {
  struct Case {
    const char *name;
    void (*change)(HWND frame);
  } cases[] = {
      {"closed", [](HWND frame) { DestroyWindow(frame); }},
      {"hidden", [](HWND frame) { ShowWindow(frame, SW_HIDE); }},
  };
  HostWindow other(uniqueTitle("Bystander"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HostWindow target(uniqueTitle("Gone"));
    HWND found = windowOf(run(nullptr, "FIND TITLE(" + target.title + ")"));
    ASSERT_EQ(found, target.frame);
    c.change(found);
    SetForegroundWindow(other.frame);
    pumpMessages();
    for (HWND aim : {found, target.edit}) {
      EXPECT_EQ(run(aim, "TYPE typed nowhere"), RC_TARGET_LOST);
      EXPECT_EQ(run(aim, "SHOW"), RC_TARGET_LOST);
    }
    EXPECT_EQ(windowText(other.edit), "");
  }
}

// ombrix-run.exe types a long line into this host's window; between two of
// its typing steps (held there through the debug-output channel) the target
// is closed, or another program's window takes the front. The runner stops
// at that line with its message, and the other window gets nothing.
TEST_F(Host, TheRunnerStopsWhenTheTargetIsLostMidLine) {
  enum Change { CLOSE, COVER };
  struct Case {
    const char *name;
    Change change;
    Lines typing;      // the lines after FIND and TYPEDELAY
    int stopAfter;     // typing steps before the change
    int failing;       // the line that reports the loss
    const char *typed; // what reached the target by then
  } cases[] = {
      {"closed between lines", CLOSE, {"TYPE a", "TYPE bcdefgh"}, 1, 4, nullptr},
      {"closed mid-line", CLOSE, {"TYPE abcdefghijklmnopqrstuvwxyz"}, 5, 3, nullptr},
      {"covered mid-line", COVER, {"TYPE <SHIFT abcdefghijklmnopqrstuvwxyz>"}, 4, 3, "ABC"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HostWindow host(uniqueTitle("Lost"));
    Form other("LostBystander");
    ASSERT_NE(other.frame, nullptr);
    SetForegroundWindow(host.frame);
    pumpMessages();
    HWND frame = host.frame, cover = other.frame;
    Change change = c.change;
    int stopAfter = c.stopAfter;
    ChannelReader reader(0, [=](int step) {
      if (step != stopAfter) return;
      if (change == CLOSE) SendMessageA(frame, WM_CLOSE, 0, 0);
      if (change == COVER) SendMessageA(cover, WM_TAKE_FRONT, 0, 0);
    });
    ASSERT_TRUE(reader.ready());
    Lines lines = {"FIND TITLE(" + host.title + ")", "TYPEDELAY 5"};
    lines.insert(lines.end(), c.typing.begin(), c.typing.end());
    lines.push_back("TYPE never");
    RunnerOutcome r = runRunner(lines, "");
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.output, Lines{r.script + ":" + std::to_string(c.failing) +
                              ": RC_TARGET_LOST (0x0800000B): " + lines[c.failing - 1]});
    EXPECT_EQ(reader.lines(c.stopAfter).size(), size_t(c.stopAfter)) << "no step after the change";
    if (c.typed) {
      EXPECT_EQ(windowText(host.edit), c.typed);
    }
    EXPECT_EQ(formFields(other.frame), "|||");
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0) << "Shift was released";
  }
}

// The target's own Save dialog takes the keys: opened by the line's own
// keys, or by an earlier line (the target is then disabled by its modal
// dialog, which is what comes forward), through the DLL and through
// ombrix-run.exe.
TEST_F(Host, TypeGoesOnIntoTheSaveDialogOfTheTargetsProgram) {
  const char *title = "Untitled - Notepad";
  enum Way { DLL, RUNNER };
  struct Case {
    const char *name;
    Way way;
    Lines lines; // NAME stands for the file's name
  } cases[] = {
      {"one line", DLL, {"TYPE Saved by Ombrix", "TYPE <CTRL s>NAME<ENTER>"}},
      {"earlier line",
       DLL,
       {"TYPE Saved by Ombrix", "TYPE <CTRL s>", "WAIT 1500", "TYPE NAME<ENTER>"}},
      {"earlier line, ombrix-run.exe",
       RUNNER,
       {"TYPE Saved by Ombrix", "TYPE <CTRL s>", "WAIT 1500", "TYPE NAME<ENTER>"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    closeProgramWindows(title);
    std::string file = tempPath("saved.txt");
    DeleteFileA(file.c_str());
    Lines lines;
    for (std::string line : c.lines) {
      if (size_t at = line.find("NAME"); at != std::string::npos) line.replace(at, 4, file);
      lines.push_back(line);
    }
    EXPECT_EQ(run(nullptr, "OPEN PROGRAM(notepad.exe)"), 0);
    HWND notepad = windowOf(run(nullptr, "FIND TITLE(untitled - notepad)"));
    ASSERT_NE(notepad, nullptr);
    if (c.way == DLL) {
      for (const auto &line : lines)
        EXPECT_EQ(run(notepad, line), 0) << line;
    } else {
      lines.insert(lines.begin(), "FIND TITLE(untitled - notepad)");
      RunnerOutcome r = runRunner(lines, "");
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(r.output, Lines{});
    }
    std::string text;
    for (int i = 0; i < 200 && (text = fileText(file)).empty(); ++i)
      Sleep(50);
    EXPECT_NE(text.find("Saved by Ombrix"), std::string::npos) << text;
    std::string name = file.substr(file.rfind('\\') + 1);
    closeProgramWindows((name + " - Notepad").c_str());
    closeProgramWindows(title);
    DeleteFileA(file.c_str());
  }
}

// A message box of the target (the form's question on F2, owned by its
// window) takes the keys, also when an earlier line opened it: the form's
// window is disabled then, and bringing it forward would send the keys
// nowhere.
TEST_F(Host, AMessageBoxOfTheTargetTakesTheKeysAlsoWhenAnEarlierLineOpenedIt) {
  struct Case {
    const char *name;
    Lines typing;
  } cases[] = {
      {"one line", {"TYPE <F2>n"}},
      {"earlier line", {"TYPE <F2>", "WAIT 1000", "TYPE n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Form form("Question");
    ASSERT_NE(form.frame, nullptr);
    Lines lines = {"FIND TITLE(" + form.title + ")"};
    lines.insert(lines.end(), c.typing.begin(), c.typing.end());
    RunnerOutcome r = runRunner(lines, "");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, Lines{});
    EXPECT_EQ(formResult(form.file), "no");
  }
}

// The text of the form's second window (WM_OPEN_SECOND), once it is
// `expected` or two seconds have passed.
std::string secondWindowText(const Form &form, const std::string &expected) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    HWND second = FindWindowA(nullptr, (form.title + " second").c_str());
    HWND edit = second ? FindWindowExA(second, nullptr, "Edit", nullptr) : nullptr;
    text = edit ? windowText(edit) : "(no window)";
    if (text == expected) break;
    pumpMessages(0);
    Sleep(20);
  }
  return text;
}

// Between two typing steps the target's program opens a second top-level
// window and brings it to the front: another document window of the same
// program (not owned by the target) is a loss and gets nothing; a window
// that the target owns (a modeless dialog) takes the rest of the line.
TEST_F(Host, ASecondWindowOfTheTargetsProgramTakesKeysOnlyWhenTheTargetOwnsIt) {
  struct Case {
    const char *name;
    WPARAM owned;
    DWORD status;
    const char *first, *second; // what the form's field and the second window hold
  } cases[] = {
      {"unowned", 0, 1, "abcd", ""},
      {"owned", 1, 0, "abcd", "efghijklmnopqrstuvwxyz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Form form("Second");
    ASSERT_NE(form.frame, nullptr);
    HWND frame = form.frame;
    WPARAM owned = c.owned;
    // Once the form has taken the fourth key: a key still on its way when a
    // program changes its window goes where that program then puts it.
    ChannelReader reader(0, [=](int step) {
      if (step != 4) return;
      for (int i = 0; i < 200 && formFields(frame) != "abcd|||"; ++i)
        Sleep(10);
      SendMessageA(frame, WM_OPEN_SECOND, owned, 0);
    });
    ASSERT_TRUE(reader.ready());
    Lines lines = {"FIND TITLE(" + form.title + ")", "TYPEDELAY 5",
                   "TYPE abcdefghijklmnopqrstuvwxyz"};
    RunnerOutcome r = runRunner(lines, "");
    EXPECT_EQ(r.status, c.status);
    if (c.status) {
      EXPECT_EQ(r.output, Lines{r.script + ":3: RC_TARGET_LOST (0x0800000B): " + lines[2]});
      EXPECT_EQ(reader.lines(5).size(), 4u) << "no step after the change";
    }
    EXPECT_EQ(secondWindowText(form, c.second), c.second);
    EXPECT_EQ(formFields(form.frame), std::string(c.first) + "|||");
  }
}

// No key goes into a disabled window: a target that disables itself (with
// no modal window of its own to bring forward) before the line or between
// two of its steps ends the line with RC_TARGET_LOST once the wait for an
// enabled window has passed, and gets nothing more.
TEST_F(Host, ATargetThatDisablesItselfGetsNoMoreKeys) {
  struct Case {
    const char *name;
    int disableAfter; // typing steps before the target disables itself; 0: before the line
    const char *typed;
  } cases[] = {
      {"before the line", 0, ""},
      {"mid-line", 3, "abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Form form("Disabled");
    ASSERT_NE(form.frame, nullptr);
    HWND frame = form.frame;
    int after = c.disableAfter;
    if (after == 0) SendMessageA(frame, WM_DISABLE_FRAME, 0, 0);
    ChannelReader reader(0, [=](int step) {
      if (step != after) return;
      for (int i = 0; i < 200 && formFields(frame) != "abc|||"; ++i)
        Sleep(10);
      SendMessageA(frame, WM_DISABLE_FRAME, 0, 0);
    });
    ASSERT_TRUE(reader.ready());
    Lines lines = {"FIND TITLE(" + form.title + ")", "TYPEDELAY 5", "TYPE abcdefghij"};
    RunnerOutcome r = runRunner(lines, "");
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.output, Lines{r.script + ":3: RC_TARGET_LOST (0x0800000B): " + lines[2]});
    EXPECT_EQ(formFields(form.frame), std::string(c.typed) + "|||");
  }
}

// --- Characters through the keyboard layout ---

// The suite runs these on the X keymap named by OMBRIX_TEST_KEYMAP (us when
// unset), set before Wine started: Wine's keys follow it, although its
// GetKeyboardLayout reports the US layout on every one.
class Layout : public Host {};

std::string testKeymap() {
  const char *keymap = std::getenv("OMBRIX_TEST_KEYMAP");
  return keymap && *keymap ? keymap : "us";
}

std::wstring wideOf(const std::string &text, UINT codePage) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), wide.data(),
                                  int(wide.size())));
  return wide;
}

std::string bytesOf(const std::wstring &wide, UINT codePage) {
  std::string text(wide.size() * 4, '\0');
  text.resize(WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), text.data(),
                                  int(text.size()), nullptr, nullptr));
  return text;
}

// UTF-8 text in this host's ANSI code page, as a host passes its text.
std::string ansi(const std::string &utf8) { return bytesOf(wideOf(utf8, CP_UTF8), CP_ACP); }

std::string utf8WindowText(HWND window) {
  std::wstring text(size_t(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
  text.resize(size_t(SendMessageW(window, WM_GETTEXT, text.size(), LPARAM(text.data()))));
  return bytesOf(text, CP_UTF8);
}

// The window's text once it is `expected`, or once it has not changed for
// five seconds (at most a minute): notepad under Wine takes 20 to 60 ms for
// each character on a loaded machine, long after the keys were sent.
std::string waitForText(HWND window, const std::string &expected) {
  std::string text = utf8WindowText(window), last = text;
  for (DWORD start = GetTickCount(), changed = start;
       text != expected && GetTickCount() - changed < 5000 && GetTickCount() - start < 60000;
       text = utf8WindowText(window)) {
    if (text != last) changed = GetTickCount(), last = text;
    pumpMessages(0);
    Sleep(20);
  }
  return text;
}

// Every printable ASCII character, "<" written as the script writes it.
std::string allPrintableAscii(bool forScript) {
  std::string text;
  for (char c = ' '; c <= '~'; ++c)
    text += forScript && c == '<' ? std::string("<<") : std::string(1, c);
  return text;
}

const std::string germanTexts[] = {"Grüße aus Köln, 5 €",
                                   "Sehr geehrte Frau Bär, die Fähre fährt."};
const std::string frenchText = "Où est l'élève ? Ça coûte 5 €.";
// On no layout of the keymaps tested: CJK and an emoji beyond U+FFFF.
const std::string beyondLayouts = "漢字かな 😀 Ωμέγα";

// The keymap in use is the one asked for: where y and a are.
TEST_F(Layout, WinesKeysFollowTheXKeymap) {
  auto scanOf = [](char c) { return MapVirtualKeyW(VkKeyScanW(c) & 0xFF, MAPVK_VK_TO_VSC); };
  std::string keymap = testKeymap();
  EXPECT_EQ(scanOf('y'), keymap == "de" ? 0x2Cu : 0x15u) << keymap;
  EXPECT_EQ(scanOf('a'), keymap == "fr" ? 0x10u : 0x1Eu) << keymap;
}

// A script file (UTF-8) through ombrix-run.exe into notepad: every printable
// ASCII character, German and French text, characters of no layout; Caps
// Lock; the script's Shift in its US meaning; a hot key; and a line that is
// not UTF-8.
TEST_F(Layout, ScriptTextArrivesInNotepadExactly) {
  const char *title = "Untitled - Notepad";
  closeProgramWindows(title);
  ASSERT_EQ(run(nullptr, "OPEN PROGRAM(notepad.exe)"), 0);
  HWND notepad = windowOf(run(nullptr, "FIND TITLE(untitled - notepad)"));
  ASSERT_NE(notepad, nullptr);
  HWND edit = FindWindowExA(notepad, nullptr, "Edit", nullptr);
  ASSERT_NE(edit, nullptr);
  Lines lines = {"FIND TITLE(" + std::string(title) + ")", "TYPEDELAY 0",
                 "TYPE " + allPrintableAscii(true) + "<ENTER>"};
  std::string expected = allPrintableAscii(false) + "\r\n";
  for (const std::string &text : {germanTexts[0], germanTexts[1], frenchText, beyondLayouts}) {
    lines.push_back("TYPE " + text + "<ENTER>");
    expected += text + "\r\n";
  }
  // Caps Lock on: the letters it turns are typed at the other Shift level.
  lines.push_back("TYPE <CAPITAL>Hello World 12 äÄ<CAPITAL> Hello<ENTER>");
  expected += "Hello World 12 äÄ Hello\r\n";
  lines.push_back("TYPE <SHIFT a1-/ü>b");
  expected += "A!_?üb";
  lines.push_back("TYPE ok\xC3(");
  RunnerOutcome r = runRunner(lines, "");
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.output, Lines{r.script + ":" + std::to_string(lines.size()) +
                            ": RC_BAD_TEXT (0x0800000E): " + lines.back()});
  EXPECT_EQ(waitForText(edit, expected), expected) << testKeymap();
  // Control with the key that types a: all of it selected, and replaced.
  EXPECT_EQ(run(notepad, "TYPE <CTRL a>" + ansi("Ersetzt: Grüße")), 0);
  EXPECT_EQ(waitForText(edit, "Ersetzt: Grüße"), "Ersetzt: Grüße") << testKeymap();
  closeProgramWindows(title);
}

// A host's text (its ANSI code page) through the DLL into another program's
// form, an ANSI program: the fields as the form's code page holds them.
TEST_F(Layout, HostTextArrivesInTheFormExactly) {
  Form form("LayoutForm");
  ASSERT_NE(form.frame, nullptr);
  std::string fields[] = {allPrintableAscii(false), germanTexts[0] + " " + germanTexts[1],
                          frenchText};
  EXPECT_EQ(run(form.frame, "TYPE " + ansi(allPrintableAscii(true)) + "<TAB>" + ansi(fields[1]) +
                                "<TAB>" + ansi(fields[2]) + "<ENTER>"),
            0);
  EXPECT_EQ(formResult(form.file), ansi(fields[0] + "|" + fields[1] + "|" + fields[2]))
      << testKeymap();
}

// The host's text in its ANSI code page (the suite runs this again with a
// Japanese one, double-byte): typed as that code page reads it, and a line
// that is not valid there types nothing: a byte the code page leaves
// undefined, a lead byte without its trail byte.
TEST_F(Host, TextInTheHostsCodePage) {
  HostWindow host(uniqueTitle("CodePage"));
  UINT codePage = GetACP();
  bool doubleByte = codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
  std::string text = doubleByte ? "日本語のテキスト、ｶﾀｶﾅ" : "Käfer, Œuvre, Ærø";
  std::string bytes = ansi(text);
  ASSERT_EQ(wideOf(bytes, CP_ACP), wideOf(text, CP_UTF8)) << "code page " << codePage;
  // The characters read, as the trace shows them: those of the same text in
  // UTF-8 on the simulated desktop.
  Lines expected = simulatedTrace({"TYPE " + text});
  {
    ChannelReader reader;
    ASSERT_TRUE(reader.ready());
    EXPECT_EQ(run(host.frame, "TYPE " + bytes), 0);
    EXPECT_EQ(reader.lines(expected.size()), expected) << "code page " << codePage;
  }
  // Under Wine an ANSI window of a double-byte code page gets a character of
  // Unicode input as a lead and a trail byte that its edit control does not
  // join: the text is read back with single-byte code pages only.
  if (!doubleByte) {
    EXPECT_EQ(utf8WindowText(host.edit), text) << "code page " << codePage;
  }

  char undefined = 0;
  for (int b = 0xFF; b >= 0x80 && !undefined; --b) {
    char byte = char(b);
    WCHAR wide[2];
    if (codePage != CP_UTF8 && IsDBCSLeadByteEx(codePage, BYTE(b))) continue;
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &byte, 1, wide, 2);
    if (codePage == CP_UTF8 || n != 1 || (wide[0] >= 0x80 && wide[0] < 0xA0)) undefined = byte;
  }
  ASSERT_NE(undefined, 0) << "code page " << codePage;
  SetWindowTextA(host.edit, "");
  EXPECT_EQ(run(host.frame, std::string("TYPE ab") + undefined + "cd"), RC_BAD_TEXT);
  if (doubleByte) {
    EXPECT_EQ(run(host.frame, "TYPE ab" + bytes.substr(0, 1)), RC_BAD_TEXT);
  }
  EXPECT_EQ(utf8WindowText(host.edit), "");
}

} // namespace

// Wine's desktop process (explorer.exe) is started by the first program that
// uses the desktop and ends soon after the last one has gone; it keeps the
// Unix standard error of the program that started it, so when a test starts
// it, CTest waits for it to end. The test fixture therefore runs
// "--hold-desktop" first, with a standard error of its own: it starts a copy
// of this program ("--holding") that uses the desktop until
// "--release-desktop" (or ten minutes) have passed.
namespace {

const char *const holdEvent = "OmbrixTestsHoldDesktop";
const char *const readyEvent = "OmbrixTestsDesktopHeld";

int holdDesktop() {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyEvent);
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = std::string("\"") + self + "\" --holding";
  HANDLE holder = startWithNul(self, command, FALSE, DETACHED_PROCESS);
  if (!holder) return 1;
  CloseHandle(holder);
  return WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0 ? 0 : 1;
}

int holding() {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, holdEvent);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyEvent);
  HWND window = CreateWindowExA(0, "STATIC", "Wine desktop holder of the Ombrix tests", 0, 0, 0, 1,
                                1, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  SetEvent(ready);
  DWORD start = GetTickCount();
  while (MsgWaitForMultipleObjects(1, &release, FALSE, 1000, QS_ALLINPUT) != WAIT_OBJECT_0 &&
         GetTickCount() - start < 600000)
    pumpMessages(0);
  DestroyWindow(window);
  return 0;
}

int releaseDesktop() {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, holdEvent);
  SetEvent(release);
  return 0;
}

} // namespace

// For interrupt.sh: the keys that are down now (GetAsyncKeyState), one a
// line; the exit status is their number.
int keysDown() {
  int down = 0;
  for (int vk = 1; vk < 256; ++vk)
    if (vk != VK_LBUTTON && vk != VK_RBUTTON && (GetAsyncKeyState(vk) & 0x8000)) {
      std::printf("key 0x%02X down\n", vk);
      ++down;
    }
  return down;
}

// For KeysLeftHeldGoUpWhenTheHostUnloadsTheDllOrEnds: a host whose line
// holds Ctrl and Shift (into whatever has the focus) and that then ends with
// the DLL loaded. Status 0 if the keys were down before it ended.
int exitHoldingKeys() {
  HMODULE dll = LoadLibraryA("OMBRIX.dll");
  auto text = dll ? reinterpret_cast<OmbrixTextFunction>(
                        reinterpret_cast<void *>(GetProcAddress(dll, "ombrixText")))
                  : nullptr;
  if (!text) return 2;
  char hold[] = "TYPE <CTRL<SHIFT ";
  text(nullptr, hold);
  bool held = (GetAsyncKeyState(VK_SHIFT) & 0x8000) && (GetAsyncKeyState(VK_CONTROL) & 0x8000);
  return held ? 0 : 3;
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--keys-down") == 0) return keysDown();
  if (argc == 2 && std::strcmp(argv[1], "--hold-desktop") == 0) return holdDesktop();
  if (argc == 2 && std::strcmp(argv[1], "--holding") == 0) return holding();
  if (argc == 2 && std::strcmp(argv[1], "--release-desktop") == 0) return releaseDesktop();
  if (argc == 2 && std::strcmp(argv[1], "--exit-holding-keys") == 0) return exitHoldingKeys();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
