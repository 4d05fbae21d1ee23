// The item editor's SFTP page: the destination typed as
// sftp://user@host:port/folder, the key file and the passphrase file for
// runs without the desktop, and "Test connection" (host key, listing, a probe
// file written and removed), which offers an unknown host key's fingerprint
// to accept once and says in words what failed.
#pragma once

#include <functional>
#include <string>

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnwall {
class TMirrorItem;
}

namespace tarnwall::app {

class TSftpPage : public QWidget {
public:
  // Work: the item being edited (outlives the page); Changed: called after
  // the page changed it.
  TSftpPage(std::function<TMirrorItem&()> Work, std::function<void()> Changed, QWidget* Parent = nullptr);
  // Shows the item's settings.
  void Load();
  // Runs "Test connection" (blocking, bounded by the item's time-out).
  void TestConnection();

  QCheckBox* UseSftp = nullptr;
  QLineEdit* Address = nullptr;
  QLineEdit* IdentityFile = nullptr;
  QLineEdit* PassphraseFile = nullptr;
  QLabel* AddressProblem = nullptr;
  QPushButton* TestButton = nullptr;
  QLabel* Result = nullptr;

private:
  void Enable();
  std::function<TMirrorItem&()> work_;
  std::function<void()> changed_;
  bool loading_ = false;
};

} // namespace tarnwall::app
