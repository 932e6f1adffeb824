// The parameter parser: a positional pass in table order, then keywords in
// any order, each shortened to any unambiguous beginning.
#include "script/params.h"

#include "entry/state.h"
#include "script/tokenizer.h"

#include <ombrix.h>

#include <cstring>

namespace ombrix {

static void storeText(ParamDescriptor &d) {
  std::memcpy(d.text, state.parser.token, size_t(state.parser.tokenLength) + 1);
  d.flags |= PF_GIVEN;
}

static ResultCode readPositional(ParamDescriptor &d) {
  ParserState &p = state.parser;
  int32_t kind = nextToken();
  if (kind == TK_END) return RC_POSITIONAL_MISSING;
  skipBlanks();
  if (*p.cursor == '(') return RC_POSITIONAL_MISSING;
  if (d.type == PT_TEXT) {
    if (kind == TK_NUMBER) return RC_POSITIONAL_TYPE;
    if (p.tokenLength > d.maxLength) return RC_VALUE_TOO_LONG;
    storeText(d);
  } else {
    if (kind != TK_NUMBER) return RC_POSITIONAL_TYPE;
    d.number = p.number;
    d.flags |= PF_GIVEN;
  }
  return 0;
}

static bool beginsName(const ParamDescriptor &d) {
  const ParserState &p = state.parser;
  return size_t(p.tokenLength) <= std::strlen(d.name) &&
         std::memcmp(d.name, p.token, size_t(p.tokenLength)) == 0;
}

static ResultCode readKeyword(ParamDescriptor *table) {
  ParserState &p = state.parser;
  ParamDescriptor *candidate = nullptr;
  int count = 0;
  for (ParamDescriptor *d = table; d->type != PT_END; ++d) {
    if ((d->kind == PK_KEYWORD || d->kind == PK_BARE) && beginsName(*d)) {
      candidate = d;
      ++count;
    }
  }
  if (count == 0) return RC_UNKNOWN_KEYWORD;
  if (count > 1) return RC_AMBIGUOUS_KEYWORD;
  if (candidate->flags & PF_GIVEN) return RC_DUPLICATE_PARAMETER;
  if (candidate->kind == PK_BARE) return 0;
  if (*p.cursor != '(') return RC_KEYWORD_WITHOUT_VALUE;
  nextToken(); // always the bracketed text, since the cursor is on "("
  if (p.tokenLength > candidate->maxLength) return RC_VALUE_TOO_LONG;
  storeText(*candidate);
  return 0;
}

ResultCode parseParams(const char *text, ParamDescriptor *table) {
  state.parser.cursor = text;
  if (table->type != PT_END) {
    for (ParamDescriptor *d = table; d->type != PT_END; ++d)
      d->flags &= uint8_t(~PF_GIVEN);
    for (ParamDescriptor *d = table; d->type != PT_END; ++d) {
      if (d->kind != PK_POSITIONAL || (d->flags & PF_GIVEN)) continue;
      if (ResultCode rc = readPositional(*d)) return rc;
    }
  }
  for (;;) {
    // A tokenizer error leaves in the token what was read so far, which
    // begins no keyword: it fails below as an unknown keyword.
    if (nextToken() == TK_END) return 0;
    skipBlanks();
    if (table->type == PT_END) return RC_UNKNOWN_KEYWORD;
    if (ResultCode rc = readKeyword(table)) return rc;
  }
}

} // namespace ombrix
