// TCopyList: the files a folder-by-folder scan will copy, kept compactly,
// since on a first backup that is every file of the source: each folder's
// source and destination paths once, each file's name in one shared buffer,
// and the facts the copy needs (attributes, size, permission bits) beside
// it; about 40 bytes a file where whole path strings took several hundred.
//
// Order: Sort puts the files in the scan lists' key order of their source
// paths (TScanKeyLess), the order a whole-tree reduction hands them out.
// Not thread-safe: a list belongs to its scanner's run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

class TCopyList {
public:
  // A folder whose files follow (source and destination folder paths, each
  // ending in a separator); its index for Add.
  std::uint32_t AddFolder(const std::string& Source, const std::string& Dest);
  void Add(std::uint32_t Folder, std::string_view Name, std::uint32_t Attr, std::int64_t Size, std::uint32_t Mode = 0);

  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  std::string Source(std::size_t I) const;
  // The destination file, "" when the folder has no destination.
  std::string Dest(std::size_t I) const;
  std::uint32_t Attr(std::size_t I) const { return entries_[I].Attr; }
  std::int64_t Size(std::size_t I) const { return entries_[I].Size; }
  // Host permission bits where the scan's listing gave them, else 0.
  std::uint32_t Mode(std::size_t I) const { return entries_[I].Mode; }
  // The folders, by index (FolderOf): their destination paths ("" for none).
  std::size_t FolderCount() const { return folders_.size(); }
  const std::string& DestFolder(std::uint32_t Folder) const { return folders_[Folder].Dest; }
  std::uint32_t FolderOf(std::size_t I) const { return entries_[I].Folder; }

  void Sort();
  void Clear();

private:
  struct TFolder {
    std::string Source, Dest;
  };
  struct TEntry {
    std::uint32_t Folder;
    std::uint32_t NameAt;
    std::uint32_t NameSize;
    std::uint16_t Attr; // attribute bits (all below 0x40)
    std::uint16_t Mode; // permission bits: 07777 at most
    std::int64_t Size;
  };
  std::string_view NameOf(const TEntry& E) const { return std::string_view(names_).substr(E.NameAt, E.NameSize); }

  std::vector<TFolder> folders_;
  std::vector<TEntry> entries_;
  std::string names_;
};

} // namespace tarnwall
