// TFormatItem: one FTP listing format, a small expression that describes how
// a server lays out the lines of its directory listing, with the settings that
// go with the server. Parsing turns each listing line into FileName, Size,
// DateTime and IsDirectory and calls OnLineParsed.
//
// Expression grammar (words compared without case, blanks and line breaks
// free):
//   expression = { item }
//   item       = "skip" | "skipsym" symbol | "size" | "attributes"
//              | "date" date-part { date-part }
//              | "time" (12 | 24) time-part { time-part }
//              | "filename" [ "DOSName" ]
//              | "lsline" | "dosline"
//   date-part  = "day" | "month" | "year" | "skip" | "skipsym" symbol
//   time-part  = "hour" | "ampm" | "minute" | "second" | "skip" | "skipsym" symbol
//
// "lsline" and "dosline" read the rest of the line as one whole line of a
// Unix "ls -l" listing or of a DOS-style listing, by its blank-separated
// columns rather than by tokens: names keep their leading blanks, digits and
// control characters, and owners, groups and dates take the forms those
// listings use (see ReadLsLine and ReadDosLine). Older expressions never used
// the two words (they were unknown), so their meaning is unchanged.
//
// Dates and times that a line leaves out are completed from the platform
// clock (platform::Now).
//
// Failure modes: a line that does not fit raises EParserException "Parsing
// failed: ..." (or is dropped with SkipFailures); any byte content of the
// listing or the expression either parses or fails that way, it is never read
// out of bounds. A listing file that cannot be opened raises EGeneralError.
//
// Not thread-safe: a format belongs to one thread while it parses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Classes.h"
#include "base/DateTime.h"
#include "devices/Token.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EParserException, Exception);

class TFormatItem;
using TLineParsedEvent = std::function<void(TFormatItem& Sender)>;

class TFormatItem : public TCollectionItem {
public:
  // Items created in a collection receive a UniqueID not used in it; an item
  // without a collection (an editor's working copy) has UniqueID 0.
  explicit TFormatItem(TCollection* Collection = nullptr);
  const char* ClassName() const override { return "TFormatItem"; }

  // Copies the settings, not the UniqueID.
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  // Parses a saved listing (a local path). Nothing happens when FileExp is empty
  // or the file is empty.
  void ParseFile(const std::string& Path);
  // Parses one line of text (the format editor's sample).
  void ParseText(const std::string& Line);
  // Parses a whole listing from a source: what ParseFile does after opening.
  void ParseStream(TTextSource& Input);

  // Published, stored.
  std::string Name;
  std::string FileExp;
  std::string ListCommand = "LIST";
  bool SkipFailures = false;
  std::string SkipIfBeginsWith;
  bool SupportsCHMOD = false;
  bool IsDateTimeReliable = true;
  bool IsSizeReliable = true;
  int UniqueID = 0;
  // Published, read-only: read positions (plus 1) reached by the last parse.
  int ExpressionPosition = 0;
  int InputPosition = 0;
  // Called after each successfully parsed line; never stored.
  TLineParsedEvent OnLineParsed;

  // Results of the last parsed line.
  std::string FileName;
  // "lsline" only: the name read with the blank before FileName as its own
  // first character, where the line cannot tell that blank from padding;
  // empty when the line is plain. The server's bare names settle which it is.
  std::string OtherFileName;
  bool IsDirectory = false;
  bool DateIncomplete = false;
  bool TimeIncomplete = false;
  int64_t Size = 0;
  int Attr = 0;
  TDateTime DateTime = -1;
  // Parsed components, -1 while unset; kept from line to line.
  int Day = -1, Month = -1, Year = -1;
  int Hour = -1, Minute = -1, Second = -1;
  int OwnerPerm = 0, GroupPerm = 0, OtherPerm = 0;

private:
  struct TParse;
  void Run(TTextSource& Input, bool SingleLine);
  void ParseLine(TParse& p);
  void ApplyLine(TParse& p);
  void ApplyItem(TParse& p);
  void ApplyDate(TParse& p);
  void ApplyTime(TParse& p);
  void ApplyFileName(TParse& p);
  void ApplyAttributes(TParse& p);
  void ApplySkipSym(TParse& p);
  void ReadLsLine(const std::string& Text);
  void ReadDosLine(const std::string& Text);
  void SetMoment(int Y, int Mo, int D, int H, int Mi, int S);
};

} // namespace tarnwall
