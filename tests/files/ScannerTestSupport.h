// Shared fixtures of the scanner tests: Windows forms of host temp folders,
// and a local device whose listings come in name order (the host lists in
// no particular order) with extra entries a listing may carry.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/local/LocalDestination.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tarnwall::test {

// "C:" + host path with '\' (C: is the host root).
inline std::string WinPath(const std::string& Host) {
  std::string path = "C:" + Host;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The entries of a local listing sorted by name; the listing of ExtraIn is
// preceded by Extra.
class TOrderedSearch : public TDDSearch {
public:
  struct TEntry {
    std::string Name;
    std::uint32_t Attr = 0;
    std::int64_t Size = 0;
    std::uint32_t Time = 0;
  };

  TOrderedSearch(std::uint32_t Attr, std::string ExtraIn, std::vector<TEntry> Extra)
      : inner_(Attr), extraIn_(std::move(ExtraIn)), extra_(std::move(Extra)) {}

  void FindFirst(const std::string& Path) override { FindFirstMask(Path, "*.*"); }
  void FindFirstMask(const std::string& Path, const std::string& Mask) override {
    entries_.clear();
    if (Path == extraIn_) entries_ = extra_;
    std::vector<TEntry> listed;
    for (inner_.FindFirstMask(Path, Mask); !inner_.Eof(); inner_.FindNext())
      listed.push_back({inner_.GetName(), inner_.GetAttr(), inner_.GetSize(), inner_.GetTime()});
    std::sort(listed.begin(), listed.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
    entries_.insert(entries_.end(), listed.begin(), listed.end());
    pos_ = 0;
  }
  void FindNext() override { ++pos_; }
  std::string GetName() const override { return entries_[pos_].Name; }
  std::int64_t GetSize() const override { return entries_[pos_].Size; }
  std::uint32_t GetTime() const override { return entries_[pos_].Time; }
  std::uint32_t GetAttr() const override { return entries_[pos_].Attr; }
  bool Eof() const override { return pos_ >= entries_.size(); }
  char GetSeparator() const override { return LocalDeviceSeparator; }

private:
  TDDLocalSearch inner_;
  std::string extraIn_;
  std::vector<TEntry> extra_;
  std::vector<TEntry> entries_;
  std::size_t pos_ = 0;
};

// Path is the device's root; Extra entries are listed in it only.
class TOrderedDevice : public TLocalDestination {
public:
  explicit TOrderedDevice(const std::string& Path, std::vector<TOrderedSearch::TEntry> Extra = {})
      : TLocalDestination(Path, 0), extra_(std::move(Extra)) {}
  std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t Attr) override {
    LastMask = Attr;
    return std::make_unique<TOrderedSearch>(Attr, RootPath, extra_);
  }
  std::uint32_t LastMask = 0;

private:
  std::vector<TOrderedSearch::TEntry> extra_;
};

// Writes each relative path (a trailing '/' makes an empty folder).
inline void MakeTree(const TempDir& Dir, const std::vector<std::string>& Paths) {
  for (const std::string& p : Paths) {
    if (!p.empty() && p.back() == '/')
      std::filesystem::create_directories(Dir / p);
    else
      Dir.WriteFile(p, p);
  }
}

} // namespace tarnwall::test
