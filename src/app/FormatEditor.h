// The FTP format editor ("FTP Format Editor"): writes and tests one listing
// format against the server of the item being edited. Not modal; the item
// editor opens it for a new format (TargetFormat null) or an existing one.
// OK stores the format (a new one goes into the global collection with a
// fresh UniqueID) and then calls OnFormatSaved.
//
// GUI thread only; server work runs on a worker of the window's own and its
// results come back through the GUI thread's event loop, so the window never
// waits for the server. Configuration, TargetFormat and Item outlive the
// window; the window deletes itself when closed (destroying it while server
// work runs cancels and joins that work). Controls carry their names as
// object names (FTPListFormatNameEdit, FTPListOutputListBox ...).
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "config/ConfigurationObject.h"
#include "devices/FormatCollection.h"
#include "model/MirrorItem.h"

namespace tarnwall::app {

class TFFormatEditor : public QDialog {
  Q_OBJECT
public:
  TFFormatEditor(QWidget* Owner, TConfiguration& Configuration, TFormatItem* TargetFormat, const TMirrorItem& Item);
  ~TFFormatEditor() override;

  std::function<void(TFFormatEditor& Sender)> OnFormatSaved;

protected:
  // Closing while server work runs cancels it and hides the window; the
  // window goes once the work has ended.
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;

private:
  void OKButtonClick();
  // Shows what the server work has reported since the last call.
  Q_INVOKABLE void ShowServerEvents();
  void SetServerButtons(bool Enabled);

  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
