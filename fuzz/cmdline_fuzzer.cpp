// The libFuzzer target of the argument splitter by which the X11 desktop
// turns OPEN's PARAM into a program's arguments: script text, in the host.
//
// The first input byte chooses the room (argument slots and storage, each
// either ample or cut short), the rest is the parameter text. The text, the
// storage and the argument array lie in heap blocks of exactly their size,
// so ASan catches any access past them. After the call the target checks:
// - the result is -1 or a count within the slots, and argv[count] is null;
// - every argument lies inside the storage, ends there, and they follow
//   each other in order;
// - with storage of twice the text's length and a slot per byte, the
//   arguments always fit, as the splitter promises.
#include "platform/posix_launcher.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void finding(const char *what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  uint8_t room = data[0];
  const uint8_t *text = data + 1;
  size_t length = size - 1;
  if (const void *nul = std::memchr(text, 0, length))
    length = size_t(static_cast<const uint8_t *>(nul) - text);

  bool ample = (room & 0x80) == 0;
  int storageSize = ample ? int(2 * length) : int(room & 0x3F);
  int maxArgs = ample ? int(length) : int((room >> 6) & 1) * 2 + int(room & 7);

  char *line = static_cast<char *>(std::malloc(length + 1));
  std::memcpy(line, text, length);
  line[length] = 0;
  char *storage = static_cast<char *>(std::malloc(size_t(storageSize)));
  char **argv = static_cast<char **>(std::malloc(sizeof(char *) * size_t(maxArgs + 1)));

  int count = ombrix::splitCommandLine(line, storage, storageSize, argv, maxArgs);

  if (std::memcmp(line, text, length) != 0) finding("the text changed");
  if (count < -1 || count > maxArgs) finding("a count outside the slots");
  if (ample && count < 0) finding("twice the text's length did not suffice");
  if (count >= 0) {
    if (argv[count] != nullptr) finding("the argument list is not ended by a null");
    const char *next = storage;
    for (int i = 0; i < count; ++i) {
      if (argv[i] != next) finding("an argument outside the storage or out of order");
      const void *end = std::memchr(argv[i], 0, size_t(storage + storageSize - argv[i]));
      if (!end) finding("an argument not ended inside the storage");
      next = static_cast<const char *>(end) + 1;
    }
  }
  std::free(argv);
  std::free(storage);
  std::free(line);
  return 0;
}
