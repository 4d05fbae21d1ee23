// Feeds arbitrary bytes to the listing parser as an expression and a listing.
// Layout of an input: one flag byte, one byte giving the expression's length,
// the expression, then the listing. Parsing may succeed or raise the parser's
// or the tokenizer's error; anything else (a crash, another exception, a
// hang, a read out of bounds) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/FormatItem.h"
#include "platform/Clock.h"

using namespace tarnwall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const uint8_t flags = Data[0];
  const size_t expLength = std::min<size_t>(Data[1], Size - 2);
  const std::string exp(reinterpret_cast<const char*>(Data + 2), expLength);
  const std::string listing(reinterpret_cast<const char*>(Data + 2 + expLength), Size - 2 - expLength);

  static platform::TManualClock clock(46000.5);
  static platform::TScopedClock useClock(clock);
  TFormatItem format;
  format.FileExp = exp;
  format.SkipFailures = (flags & 1) != 0;
  if (flags & 2) format.SkipIfBeginsWith = "t-";
  size_t lines = 0;
  format.OnLineParsed = [&lines](TFormatItem& f) {
    ++lines;
    if (f.Attr != 0 && f.Attr != 16) std::abort();
  };
  try {
    if (flags & 4) {
      format.ParseText(listing);
    } else {
      TMemoryTextSource source(listing);
      format.ParseStream(source);
    }
  } catch (const EParserException&) {
  } catch (const ETokenGeneratorException&) {
  }

  // The tokenizer alone, strict about numbers, over the listing.
  try {
    TMemoryTextSource source(listing);
    TTokenGenerator tokens(source);
    for (tokens.NextTokenAcrossLines(); tokens.TokenType != ttEndOfInput; tokens.NextTokenAcrossLines()) {
    }
  } catch (const ETokenGeneratorException&) {
  }
  return 0;
}
