// The configuration window: edits the program's configuration on a copy,
// modal. exec() returns QDialog::Accepted when OK wrote the changes into the
// configuration (the caller then applies and saves it); Cancel leaves
// everything untouched (the configuration, the per-user choice and the Run
// entry).
//
// Pages "General", "Directories", "Internet settings" and "Network"; the
// Network page lists the devices with their speed limits and estimates a
// device's transfer rate on a worker thread (a progress window with Cancel;
// closing the window stops and joins the worker).
//
// GUI thread only. Configuration, ItemList and Store outlive the dialog.
// Store is the program's settings store: OK moves the settings between the
// per-user and the global hive and writes the Run entry there.
#pragma once

#include <QDialog>
#include <memory>

#include "config/ConfigurationObject.h"
#include "model/MirrorItemList.h"

namespace tarnwall {
class TUsefull;
}

namespace tarnwall::app {

class TConfigurationDialog : public QDialog {
  Q_OBJECT
public:
  TConfigurationDialog(TConfiguration& Configuration, TMirrorItemList& ItemList, TUsefull& Store,
                       QWidget* Parent = nullptr);
  ~TConfigurationDialog() override;

  // The pages in their order, for tests and pictures.
  enum TPage { pgGeneral, pgDirectories, pgInternet, pgNetwork };
  void ShowPage(TPage Page);
  // The working copy the controls edit.
  const TConfiguration& WorkingCopy() const;

  void accept() override; // OK
  void reject() override; // Cancel: stops a running estimate first

private:
  void Build();
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
