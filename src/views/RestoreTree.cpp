/*
 * Builds the restore window's tree rows from a backup's entries. Each outermost source folder of
 * the item becomes a Root that holds its drive-form and host-form prefixes. Each entry is matched
 * against those prefixes in the form its source path has, split below the prefix and put into a
 * map-keyed Node tree. Entries that match no root go into a separate tree keyed by their name in
 * the backup. Emit walks the trees depth first into rows, and folders with no entry of their own
 * get a source path cut from what lies below them.
 */
#include "views/RestoreTree.h"

#include <algorithm>
#include <map>
#include <memory>

#include "config/PathRoutines.h"
#include "model/MirrorItem.h"
#include "model/Rule.h"
#include "platform/DriveTable.h"
#include "views/HostPaths.h"
#include "views/MainWindowModel.h"

namespace tarnwall {

const char* const kOriginNotKept = "Origin not kept (restore these to a folder)";

namespace {

// Folder starts true, so nodes made only as a path's parts count as folders, with a null Entry.
struct Node {
  bool Folder = true;
  const TBackupEntry* Entry = nullptr;
  std::string Source;
  std::map<std::string, std::unique_ptr<Node>> Children;
};

struct Root {
  std::string Drive; // ends in '\'
  std::string Host;  // ends in '/'
  std::string Shown;
  Node Top;
};

bool IsDriveForm(const std::string& Path) { return Path.find('\\') != std::string::npos; }

// Empty parts are dropped: "a//b/" gives {"a", "b"}.
std::vector<std::string> Split(const std::string& Path, char Separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < Path.size()) {
    std::size_t end = Path.find(Separator, start);
    if (end == std::string::npos) end = Path.size();
    if (end > start) parts.push_back(Path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Puts Entry at Parts below Top; folders on the way take their source path
// from Source (the entry's), cut after the part they stand for.
void Insert(Node& Top, const std::vector<std::string>& Parts, const TBackupEntry& Entry, const std::string& Source,
            std::size_t RootLength) {
  Node* node = &Top;
  std::size_t at = RootLength;
  for (std::size_t i = 0; i < Parts.size(); ++i) {
    std::unique_ptr<Node>& child = node->Children[Parts[i]];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
    at += Parts[i].size() + 1;
    // Only folders on the way take a path here, and only the first one offered. For source
    // "/home/u/docs/a.txt" with RootLength 8, "docs" takes "/home/u/docs/" (at = 13).
    if (i + 1 < Parts.size() && node->Source.empty() && !Source.empty()) node->Source = Source.substr(0, at);
  }
  node->Entry = &Entry;
  node->Folder = Entry.Folder;
  node->Source = Source;
}

void Emit(const Node& Parent, const std::string& HostPath, int Depth, std::vector<TRestoreTreeRow>& Rows) {
  std::vector<std::pair<const std::string*, const Node*>> children;
  for (const auto& [name, child] : Parent.Children) children.emplace_back(&name, child.get());
  // stable_sort moves folders ahead of files and keeps the map's name order within each group.
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& A, const auto& B) { return A.second->Folder && !B.second->Folder; });
  for (const auto& [name, child] : children) {
    TRestoreTreeRow row;
    row.Shown = *name + (child->Folder ? "/" : "");
    // An empty HostPath (the origin-not-kept group) stays empty for every row below it; otherwise
    // parent and name are joined by one slash.
    row.HostPath = HostPath.empty() ? std::string() : (HostPath.back() == '/' ? HostPath : HostPath + "/") + *name;
    row.SourcePath = child->Source;
    row.Folder = child->Folder;
    row.Depth = Depth;
    if (!child->Folder && child->Entry != nullptr)
      row.Detail = SizeText(child->Entry->Size) + "   " + BackupDateText(TimeTToDateTime(child->Entry->Time.Seconds));
    Rows.push_back(row);
    if (child->Folder) Emit(*child, row.HostPath, Depth + 1, Rows);
  }
}

std::string WithoutTrailing(std::string Path, char Separator) {
  while (Path.size() > 1 && Path.back() == Separator) Path.pop_back();
  return Path;
}

} // namespace

std::vector<TRestoreTreeRow> BackupTreeRows(const TMirrorItem& Item, const std::vector<TBackupEntry>& Entries) {
  const platform::DriveTablePin pin;
  // The outermost source folders: a folder below another is shown inside it.
  std::vector<std::string> folders;
  for (int i = 0; i < Item.Rules().Count(); ++i)
    if (!Item.Rules().Items(i)->SourceDirectory.empty())
      folders.push_back(AddTrailingBackslash(Item.Rules().Items(i)->SourceDirectory));
  // Sorting by length puts an outer folder ahead of those inside it. Each prefix ends in a
  // backslash, so "C:\Data\" does not take in "C:\Database\".
  std::sort(folders.begin(), folders.end(), [](const auto& A, const auto& B) { return A.size() < B.size(); });
  std::vector<std::unique_ptr<Root>> roots;
  for (const std::string& f : folders) {
    if (std::any_of(roots.begin(), roots.end(), [&](const auto& R) { return f.rfind(R->Drive, 0) == 0; })) continue;
    auto root = std::make_unique<Root>();
    root->Drive = f;
    try {
      root->Host = platform::ToHostPath(f);
      if (root->Host.empty() || root->Host.back() != '/') root->Host += '/';
    } catch (const std::exception&) {
      root->Host.clear(); // a drive the table lost: only drive-form paths find it
    }
    root->Shown = ShownPath(f);
    roots.push_back(std::move(root));
  }
  // Roots are listed in the order of their shown form.
  std::sort(roots.begin(), roots.end(), [](const auto& A, const auto& B) { return A->Shown < B->Shown; });

  Node other;
  for (const TBackupEntry& e : Entries) {
    const std::string& source = e.SourcePath;
    Root* holder = nullptr;
    const bool drive = IsDriveForm(source);
    if (!source.empty()) {
      for (const auto& r : roots) {
        const std::string& start = drive ? r->Drive : r->Host;
        // A source matches when it starts with the root's prefix or equals the prefix without its
        // last separator, which is the source folder itself. A root whose host prefix is unknown
        // matches only drive-form sources.
        if (!start.empty() && (source.rfind(start, 0) == 0 || source == start.substr(0, start.size() - 1))) {
          holder = r.get();
          break;
        }
      }
    }
    if (holder == nullptr) {
      // The layout's own folders carry nothing to restore.
      if (!e.Folder) Insert(other, Split(e.Name, '/'), e, {}, 0);
      continue;
    }
    const char separator = drive ? '\\' : '/';
    const std::size_t length = (drive ? holder->Drive : holder->Host).size();
    // The top's source path comes from the first matching entry, cut to the prefix length.
    if (holder->Top.Source.empty()) holder->Top.Source = source.substr(0, std::min(length, source.size()));
    // The entry of the source folder itself goes on the top node and gets no row of its own.
    if (source.size() <= length) {
      holder->Top.Entry = &e;
      continue;
    }
    Insert(holder->Top, Split(source.substr(length), separator), e, source, length);
  }

  std::vector<TRestoreTreeRow> rows;
  for (const auto& r : roots) {
    // A source folder with nothing below it gives no rows.
    if (r->Top.Children.empty()) continue;
    TRestoreTreeRow row;
    row.Shown = r->Shown;
    row.HostPath = WithoutTrailing(r->Host, '/');
    row.SourcePath = r->Top.Source;
    row.Folder = true;
    rows.push_back(row);
    Emit(r->Top, row.HostPath, 1, rows);
  }
  // The group's heading and every row below it have no HostPath or SourcePath, which Choose
  // refuses for the original places.
  if (!other.Children.empty()) {
    TRestoreTreeRow row;
    row.Shown = kOriginNotKept;
    row.Folder = true;
    rows.push_back(row);
    Emit(other, {}, 1, rows);
  }
  return rows;
}

} // namespace tarnwall
