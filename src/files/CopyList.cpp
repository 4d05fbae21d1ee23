/*
 * Keeps copy candidates as a table of folder path pairs plus compact entries that point into one
 * shared name buffer. Source and Dest rebuild a full path by joining the entry's folder path with
 * its slice of that buffer. Sort orders entries by full source path, and Clear empties all three
 * stores.
 */
#include "files/CopyList.h"

#include <algorithm>

#include "base/Exceptions.h"
#include "files/ScanLists.h"

namespace tarnwall {

std::uint32_t TCopyList::AddFolder(const std::string& Source, const std::string& Dest) {
  folders_.push_back({Source, Dest});
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

void TCopyList::Add(std::uint32_t Folder, std::string_view Name, std::uint32_t Attr, std::int64_t Size,
                    std::uint32_t Mode) {
  // The platform's attribute bits all lie below 0x40.
  Assert(Attr <= 0xFFFF, "Attributes out of range", "TCopyList");
  // NameAt is the buffer's size before the append, so names "a.txt" then "b" give offsets 0 and 5
  // with lengths 5 and 1; Mode is masked to 07777 so it fits 16 bits.
  entries_.push_back({Folder, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(Name.size()),
                      static_cast<std::uint16_t>(Attr), static_cast<std::uint16_t>(Mode & 07777), Size});
  names_.append(Name);
}

std::string TCopyList::Source(std::size_t I) const {
  const TEntry& e = entries_[I];
  std::string path = folders_[e.Folder].Source;
  path += NameOf(e);
  return path;
}

std::string TCopyList::Dest(std::size_t I) const {
  const TEntry& e = entries_[I];
  const std::string& folder = folders_[e.Folder].Dest;
  // A folder with no destination yields "" rather than the bare file name.
  if (folder.empty()) return {};
  std::string path = folder;
  path += NameOf(e);
  return path;
}

void TCopyList::Sort() {
  // Two buffers reused for every comparison: the keys are folder + name.
  std::string a, b;
  // The stable sort keeps entries with equal full source paths in the order they were added.
  std::stable_sort(entries_.begin(), entries_.end(), [&](const TEntry& X, const TEntry& Y) {
    a.assign(folders_[X.Folder].Source).append(NameOf(X));
    b.assign(folders_[Y.Folder].Source).append(NameOf(Y));
    return TScanKeyLess()(a, b);
  });
}

void TCopyList::Clear() {
  folders_.clear();
  entries_.clear();
  names_.clear();
  // Releases the memory of the two largest stores, not just their contents.
  entries_.shrink_to_fit();
  names_.shrink_to_fit();
}

} // namespace tarnwall
