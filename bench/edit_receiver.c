/* ombrix-bench-edit: the Windows receiver of the typing measure. One
   top-level window with the given title holding an edit control with the
   keyboard focus; prints "ready 0xWINDOW". It stops once the control holds
   COUNT characters, or when no character has come for IDLE ms (START ms
   before the first), writes the control's text to the output file and
   prints "done LENGTH FIRST LAST": the milliseconds from "ready" to the
   first and to the last character. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HWND edit;
static WNDPROC editProc;
static long count, idleMs = 2000, startMs = 30000;
static DWORD firstChar, lastChar, started;
static int finished;

static LRESULT CALLBACK countingProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  LRESULT result = CallWindowProcA(editProc, window, message, w, l);
  if (message == WM_CHAR) {
    lastChar = GetTickCount();
    if (!firstChar) firstChar = lastChar;
    if (GetWindowTextLengthA(window) >= count) finished = 1;
  }
  return result;
}

static LRESULT CALLBACK frameProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_SETFOCUS) {
    SetFocus(edit);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

static int usage(void) {
  fprintf(stderr, "usage: ombrix-bench-edit TITLE COUNT OUTPUT [IDLE-MS [START-MS]]\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 4 || argc > 6) return usage();
  const char *title = argv[1], *output = argv[3];
  count = atol(argv[2]);
  if (argc > 4) idleMs = atol(argv[4]);
  if (argc > 5) startMs = atol(argv[5]);

  WNDCLASSA frameClass = {0};
  frameClass.lpfnWndProc = frameProc;
  frameClass.hInstance = GetModuleHandleA(NULL);
  frameClass.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
  frameClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  frameClass.lpszClassName = "OmbrixBenchReceiver";
  RegisterClassA(&frameClass);
  HWND frame = CreateWindowExA(0, frameClass.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 640,
                               200, NULL, NULL, frameClass.hInstance, NULL);
  edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 620, 160,
                         frame, NULL, frameClass.hInstance, NULL);
  SendMessageA(edit, EM_SETLIMITTEXT, 0, 0);
  editProc = (WNDPROC)SetWindowLongPtrA(edit, GWLP_WNDPROC, (LONG_PTR)countingProc);
  ShowWindow(frame, SW_SHOWNORMAL);
  SetForegroundWindow(frame);
  SetFocus(edit);
  printf("ready 0x%08lx\n", (unsigned long)(UINT_PTR)frame);
  fflush(stdout);

  started = GetTickCount();
  while (!finished) {
    DWORD since = lastChar ? lastChar : started;
    DWORD limit = lastChar ? (DWORD)idleMs : (DWORD)startMs;
    DWORD waited = GetTickCount() - since;
    if (waited >= limit) break;
    if (MsgWaitForMultipleObjects(0, NULL, FALSE, limit - waited, QS_ALLINPUT) != WAIT_OBJECT_0)
      continue;
    MSG message;
    while (!finished && PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }

  int length = GetWindowTextLengthA(edit);
  char *text = malloc((size_t)length + 1);
  GetWindowTextA(edit, text, length + 1);
  FILE *file = fopen(output, "wb");
  if (!file || fwrite(text, 1, (size_t)length, file) != (size_t)length || fclose(file)) {
    fprintf(stderr, "ombrix-bench-edit: cannot write %s\n", output);
    return 1;
  }
  printf("done %d %lu %lu\n", length, (unsigned long)(firstChar - started),
         (unsigned long)(lastChar - started));
  fflush(stdout);
  DestroyWindow(frame);
  return 0;
}
