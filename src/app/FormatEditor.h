// The FTP format editor ("FTP Format Editor"): writes and tests one listing
// format against the server of the item being edited. Not modal; the item
// editor opens it for a new format (TargetFormat null) or an existing one.
// OK stores the format (a new one goes into the global collection with a
// fresh UniqueID) and then calls OnFormatSaved.
//
// GUI thread only; server work runs off it. Configuration, TargetFormat and
// Item outlive the window; the window deletes itself when closed.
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

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
