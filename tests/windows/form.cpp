// The form program of the Windows tests: a window of its own with three edit
// fields, TAB between them as in a dialog, ENTER sends. Usage:
// form.exe TITLE FILE. On ENTER it writes "first|second|third" to FILE,
// hides its window and ends 700 ms later; WM_TAKE_FRONT brings it forward;
// WM_OPEN_SECOND opens a second window, WM_DISABLE_FRAME disables the
// form's window (form.h). F2 asks a question in a
// message box that the form's window owns, and writes the answer ("yes" or
// "no") to FILE. It ends by itself after 30 seconds. A Windows program (no
// console).
#include "form.h"

#include <cstdio>
#include <string>

namespace {

struct FormProgram {
  HWND frame = nullptr;
  HWND edits[3] = {};
  HWND second = nullptr, secondEdit = nullptr;
  std::string title, file;
};
FormProgram formProgram;

void writeResult(const std::string &text) {
  std::string part = formProgram.file + ".part";
  if (FILE *f = std::fopen(part.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    MoveFileExA(part.c_str(), formProgram.file.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

LRESULT CALLBACK secondProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_SETFOCUS && formProgram.secondEdit) {
    SetFocus(formProgram.secondEdit);
    return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

void openSecond(bool owned) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  std::string title = formProgram.title + " second";
  formProgram.second =
      CreateWindowExA(0, "OmbrixTestFormSecond", title.c_str(), WS_OVERLAPPEDWINDOW, 100, 100, 400,
                      200, owned ? formProgram.frame : nullptr, nullptr, instance, nullptr);
  formProgram.secondEdit =
      CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                      360, 24, formProgram.second, nullptr, instance, nullptr);
  ShowWindow(formProgram.second, SW_SHOWNORMAL);
  SetForegroundWindow(formProgram.second);
}

void askQuestion() {
  std::string caption = formProgram.title + " question";
  int answer = MessageBoxA(formProgram.frame, "Answer?", caption.c_str(), MB_YESNO);
  writeResult(answer == IDYES ? "yes" : answer == IDNO ? "no" : "other");
}

LRESULT CALLBACK formProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
  case WM_SETFOCUS:
    if (formProgram.edits[0]) SetFocus(formProgram.edits[0]);
    return 0;
  case WM_COMMAND:
    if (LOWORD(w) == IDOK) {
      std::string text;
      for (HWND edit : formProgram.edits) {
        char field[256] = {};
        GetWindowTextA(edit, field, sizeof field);
        text += std::string(text.empty() ? "" : "|") + field;
      }
      writeResult(text);
      ShowWindow(window, SW_HIDE);
      SetTimer(window, 2, 700, nullptr); // the slow end
    }
    return 0;
  case WM_TAKE_FRONT: SetForegroundWindow(window); return 0;
  case WM_OPEN_SECOND: openSecond(w != 0); return 0;
  case WM_DISABLE_FRAME: EnableWindow(window, FALSE); return 0;
  case WM_TIMER: DestroyWindow(window); return 0;
  case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

int form(const char *title, const char *file) {
  formProgram.title = title;
  formProgram.file = file;
  WNDCLASSA second{};
  second.lpfnWndProc = secondProcedure;
  second.hInstance = GetModuleHandleA(nullptr);
  second.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  second.lpszClassName = "OmbrixTestFormSecond";
  RegisterClassA(&second);
  WNDCLASSA c{};
  c.lpfnWndProc = formProcedure;
  c.hInstance = GetModuleHandleA(nullptr);
  c.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
  c.lpszClassName = "OmbrixTestForm";
  RegisterClassA(&c);
  HWND frame = CreateWindowExA(WS_EX_CONTROLPARENT, "OmbrixTestForm", title, WS_OVERLAPPEDWINDOW,
                               120, 120, 360, 160, nullptr, nullptr, c.hInstance, nullptr);
  formProgram.frame = frame;
  for (int i = 0; i < 3; ++i)
    formProgram.edits[i] = CreateWindowExA(
        WS_EX_CLIENTEDGE, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 10,
        10 + 30 * i, 320, 24, frame, HMENU(INT_PTR(101 + i)), c.hInstance, nullptr);
  SetTimer(frame, 1, 30000, nullptr); // never left behind
  ShowWindow(frame, SW_SHOWNORMAL);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_F2 &&
        GetAncestor(msg.hwnd, GA_ROOT) == frame) {
      askQuestion();
      continue;
    }
    if (IsDialogMessageA(frame, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (__argc != 3) return 2;
  return form(__argv[1], __argv[2]);
}
