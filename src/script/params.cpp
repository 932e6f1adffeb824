// The parameter parser: a positional pass in table order, then keywords in
// any order, each shortened to any unambiguous beginning.
#include "script/params.h"

#include "script/tokenizer.h"

#include <ombrix.h>

#include <cstring>

namespace ombrix {

static void storeText(const ParserState &p, ParamDescriptor &d) {
  std::memcpy(d.text, p.token, size_t(p.tokenLength) + 1);
  d.flags |= PF_GIVEN;
}

static ResultCode readPositional(ParserState &p, ParamDescriptor &d) {
  int32_t kind = nextToken(p);
  if (kind == TK_END) return RC_POSITIONAL_MISSING;
  skipBlanks(p);
  if (*p.cursor == '(') return RC_POSITIONAL_MISSING;
  if (d.type == PT_TEXT) {
    if (kind == TK_NUMBER) return RC_POSITIONAL_TYPE;
    if (p.tokenLength > d.maxLength) return RC_VALUE_TOO_LONG;
    storeText(p, d);
  } else {
    if (kind != TK_NUMBER) return RC_POSITIONAL_TYPE;
    d.number = p.number;
    d.flags |= PF_GIVEN;
  }
  return 0;
}

static bool beginsName(const ParserState &p, const ParamDescriptor &d) {
  return size_t(p.tokenLength) <= std::strlen(d.name) &&
         std::memcmp(d.name, p.token, size_t(p.tokenLength)) == 0;
}

static ResultCode readKeyword(ParserState &p, ParamDescriptor *table) {
  ParamDescriptor *candidate = nullptr;
  int count = 0;
  for (ParamDescriptor *d = table; d->type != PT_END; ++d) {
    if ((d->kind == PK_KEYWORD || d->kind == PK_BARE) && beginsName(p, *d)) {
      candidate = d;
      ++count;
    }
  }
  if (count == 0) return RC_UNKNOWN_KEYWORD;
  if (count > 1) return RC_AMBIGUOUS_KEYWORD;
  if (candidate->flags & PF_GIVEN) return RC_DUPLICATE_PARAMETER;
  if (candidate->kind == PK_BARE) return 0;
  if (*p.cursor != '(') return RC_KEYWORD_WITHOUT_VALUE;
  nextToken(p); // always the bracketed text, since the cursor is on "("
  if (p.tokenLength > candidate->maxLength) return RC_VALUE_TOO_LONG;
  storeText(p, *candidate);
  return 0;
}

ResultCode parseParams(ParserState &p, const char *text, ParamDescriptor *table) {
  p.cursor = text;
  if (table->type != PT_END) {
    for (ParamDescriptor *d = table; d->type != PT_END; ++d)
      d->flags &= uint8_t(~PF_GIVEN);
    // The positional pass: no command has a positional parameter, so for
    // OPEN and FIND it reads nothing.
    for (ParamDescriptor *d = table; d->type != PT_END; ++d) {
      if (d->kind != PK_POSITIONAL || (d->flags & PF_GIVEN)) continue;
      if (ResultCode rc = readPositional(p, *d)) return rc;
    }
  }
  for (;;) {
    // A tokenizer error leaves in the token what was read so far, which
    // begins no keyword: it fails below as an unknown keyword.
    if (nextToken(p) == TK_END) return 0;
    skipBlanks(p);
    if (table->type == PT_END) return RC_UNKNOWN_KEYWORD;
    if (ResultCode rc = readKeyword(p, table)) return rc;
  }
}

} // namespace ombrix
