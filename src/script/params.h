// The parameter parser: keyword parameters with bracketed values (and plain
// positional values), read against a table of descriptors.
#pragma once

#include "script/tokenizer.h"

#include <cstdint>

namespace ombrix {

enum : uint8_t { PT_END = 0, PT_TEXT = 1, PT_NUMBER = 2 };
// PK_POSITIONAL: a plain value read in table order before the keywords. No
// command's table has one; the pass stays for tables that may (see the
// tests), and RC_POSITIONAL_MISSING and RC_POSITIONAL_TYPE come only from it.
enum : uint8_t { PK_POSITIONAL = 1, PK_KEYWORD = 2, PK_BARE = 3 };
constexpr uint8_t PF_GIVEN = 0x40;

struct ParamDescriptor {
  uint8_t type;
  uint8_t kind;
  uint8_t flags;
  char name[17];
  uint8_t maxLength;
  char *text;
  int32_t number;
};

// Reads `text` to the end of its line into `table`, which ends with a record
// of type PT_END, moving p's cursor over it. Returns 0 or the first error.
ResultCode parseParams(ParserState &p, const char *text, ParamDescriptor *table);

} // namespace ombrix
