/* A program that embeds Ombrix the way its users do: it includes ombrix.h,
   links the installed library and checks what a few lines return. */
#include <ombrix.h>

#include <stdio.h>
#include <string.h>

static int expect(const char *what, OmbrixResult got, OmbrixResult want) {
  if (got == want) return 0;
  fprintf(stderr, "consumer: %s returned 0x%08X, expected 0x%08X\n", what, (unsigned)got,
          (unsigned)want);
  return 1;
}

int main(void) {
  char comment[] = "* nothing to do";
  char unknown[] = "JUMP over";
  char cut[] = "WAIT 0\rJUMP";
  int failures = 0;
  failures += expect("a comment", ombrixText(NULL, comment), RC_OK);
  failures += expect("an unknown command", ombrixText(NULL, unknown), RC_UNKNOWN_COMMAND);
  /* The library cuts a line at its carriage return, in the caller's buffer. */
  failures += expect("WAIT 0 before a carriage return", ombrixText(NULL, cut), RC_OK);
  if (strcmp(cut, "WAIT 0") != 0) {
    fprintf(stderr, "consumer: the line was not cut at its carriage return\n");
    failures++;
  }
  if (failures) return 1;
  printf("consumer: ok\n");
  return 0;
}
