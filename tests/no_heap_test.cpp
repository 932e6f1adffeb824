// The no-heap guarantee: a long mixed script through ombrixText on the
// simulated desktop allocates nothing.
//
// This executable counts every allocation while a switch is on. In a plain
// build it replaces malloc and its kin (handing on to glibc's own) and every
// form of operator new; under AddressSanitizer, which owns the allocator, it
// counts through the sanitizer's allocation hook instead, which sees every
// malloc, calloc, realloc and operator new.
#include <ombrix.h>

#include "entry/state.h"
#include "platform/simulated.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRIX_ASAN 1
#endif
#endif

namespace {
bool counting;
long allocations;
void counted() {
  if (counting) ++allocations;
}
} // namespace

#if defined(OMBRIX_ASAN)
// The sanitizer runtime's hook (declared here: gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));

namespace {
void onMalloc(const volatile void *, size_t) { counted(); }
void onFree(const volatile void *) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
} // namespace

#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  counted();
  return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size) {
  counted();
  return __libc_realloc(old, size);
}
void *memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size) {
  void *p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void *p) { __libc_free(p); }
}

static void *newBlock(size_t size, size_t alignment = 0) {
  counted();
  void *p =
      alignment ? __libc_memalign(alignment, size ? size : 1) : __libc_malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void *operator new(size_t size) { return newBlock(size); }
void *operator new[](size_t size) { return newBlock(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  counted();
  return __libc_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  counted();
  return __libc_malloc(size ? size : 1);
}
void *operator new(size_t size, std::align_val_t a) { return newBlock(size, size_t(a)); }
void *operator new[](size_t size, std::align_val_t a) { return newBlock(size, size_t(a)); }
void *operator new(size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
  counted();
  return __libc_memalign(size_t(a), size ? size : 1);
}
void *operator new[](size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
  counted();
  return __libc_memalign(size_t(a), size ? size : 1);
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { __libc_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { __libc_free(p); }
#endif

namespace {

// Every command, every error, found and missing windows, held keys, long
// lines, carriage returns and comments.
const char *const script[] = {
    "* a comment",
    "",
    "   ",
    "OPEN PROGRAM(editor.exe) PARAM(letter.txt) DIRECTORY(D:\\work)",
    "OPEN PR(\"quoted \"\" value\")",
    "FIND TITLE(Untitled - Editor)",
    "FIND TITLE(late) CLASS(EditorWindow)",
    "FIND TITLE(nothing like it)",
    "FIND",
    "TYPEDELAY 0",
    "TYPE Dear all,<ENTER><ENTER>",
    "TYPE The meeting moves to 3 pm on Friday!<ENTER>",
    "TYPE <CTRL<ALT<DELETE>>>",
    "TYPE <SHIFT abc> a<<b <F24> >>",
    "TYPE <CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL<CTRL x",
    "TYPE <NOSUCHKEY>",
    "TYPE \xe9\xe8\x7f\x01\t tab",
    "TYPE cut here\rnot typed",
    "WAIT 250ms",
    "WAIT -5",
    "WAIT 4294967295",
    "TYPEDELAY 3",
    "SHOW",
    "KEY anything",
    "OPEN PROGRAM(a) PROGRAM(b)",
    "OPEN P(x)",
    "OPEN NOPE(x)",
    "FIND TITLE",
    "FIND "
    "TITLE(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)",
    "FROBNICATE now",
    "WAIT5",
    "TYPE<ENTER>",
};
constexpr int ROUNDS = 50;

struct Tally {
  long lines, keyEvents, sleeps, enumerations, launches;
};

// A sink that allocates nothing: it only counts.
void tally(void *context, const char *line) {
  Tally &t = *static_cast<Tally *>(context);
  ++t.lines;
  if (std::strncmp(line, "keybd_event", 11) == 0) ++t.keyEvents;
  if (std::strncmp(line, "Sleep", 5) == 0) ++t.sleeps;
  if (std::strcmp(line, "EnumWindows") == 0) ++t.enumerations;
  if (std::strncmp(line, "ShellExecuteA", 13) == 0) ++t.launches;
}

// Runs the script ROUNDS times with the allocation counter on; returns the
// number of allocations.
long runScript(ombrix::simulated::LogSink sink, void *context) {
  ombrix::resetModuleState();
  ombrix::simulated::reset();
  ombrix::useDesktop(&ombrix::simulated::desktop);
  ombrix::simulated::addWindow("Untitled - Editor", 0);
  ombrix::simulated::addWindow("Late Window", 2000);
  ombrix::simulated::setLogSink(sink, context);
  static char line[512];
  allocations = 0;
  counting = true;
  OmbrixWindow target = nullptr;
  for (int round = 0; round < ROUNDS; ++round) {
    for (const char *text : script) {
      std::strcpy(line, text);
      OmbrixResult result = ombrixText(target, line);
      if (result > 0 && result < 0x8000000) target = ombrix::handleFromValue(uint32_t(result));
    }
  }
  counting = false;
  return allocations;
}

TEST(NoHeap, TheCounterSeesAllocations) {
  void *(*volatile allocate)(size_t) = std::malloc;
  counting = true;
  allocations = 0;
  void *a = allocate(24);
  void *b = ::operator new(24);
  counting = false;
  std::free(a);
  ::operator delete(b);
  EXPECT_EQ(allocations, 2);
}

TEST(NoHeap, ALongMixedScriptAllocatesNothing) {
  Tally t{};
  EXPECT_EQ(runScript(tally, &t), 0);
  // The script did run: keys, pauses, window searches and launches.
  EXPECT_GT(t.keyEvents, ROUNDS * 100);
  EXPECT_GT(t.enumerations, ROUNDS * 60);
  EXPECT_EQ(t.launches, ROUNDS * 2);
  EXPECT_GT(t.sleeps, ROUNDS * 60);

  EXPECT_EQ(runScript(nullptr, nullptr), 0) << "without a log sink";
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
