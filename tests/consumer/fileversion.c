/* Prints what a Windows file's properties show of its version resource:
   "ProductName ProductVersion FileVersion a.b.c.d" for the file given. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

/* Loads the version resource of one file into a heap block and prints three of its strings and the
   four parts of its fixed file version. The strings come only from the 040904B0 table; a missing
   or empty one prints as "-". */
static const char *text(void *info, const char *name) {
  char path[128];
  char *value = NULL;
  UINT size = 0;
  snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
  if (!VerQueryValueA(info, path, (void **)&value, &size) || size == 0) return "-";
  return value;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fileversion FILE\n");
    return 2;
  }
  DWORD size = GetFileVersionInfoSizeA(argv[1], NULL);
  void *info = size ? malloc(size) : NULL;
  if (!info || !GetFileVersionInfoA(argv[1], 0, size, info)) {
    fprintf(stderr, "fileversion: %s: no version resource\n", argv[1]);
    return 1;
  }
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT fixedSize = 0;
  if (!VerQueryValueA(info, "\\", (void **)&fixed, &fixedSize) || fixedSize < sizeof *fixed) {
    fprintf(stderr, "fileversion: %s: no fixed version\n", argv[1]);
    return 1;
  }
  /* Each DWORD packs two parts, high word first: 0x00010002 in dwFileVersionMS prints as "1.2". */
  printf("%s %s %s %u.%u.%u.%u\n", text(info, "ProductName"), text(info, "ProductVersion"),
         text(info, "FileVersion"), (unsigned)HIWORD(fixed->dwFileVersionMS),
         LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
         (unsigned)LOWORD(fixed->dwFileVersionLS));
  /* The strings printed above point into this block, so it must live until printf is done. */
  free(info);
  return 0;
}
