// The configuration window: edits the program's configuration on a copy,
// modal. exec() returns QDialog::Accepted when OK wrote the changes into the
// configuration (the caller then applies and saves it); Cancel leaves
// everything untouched.
//
// GUI thread only. Configuration and ItemList outlive the dialog.
#pragma once

#include <QDialog>
#include <memory>

#include "config/ConfigurationObject.h"
#include "model/MirrorItemList.h"

namespace tarnwall::app {

class TConfigurationDialog : public QDialog {
  Q_OBJECT
public:
  TConfigurationDialog(TConfiguration& Configuration, TMirrorItemList& ItemList, QWidget* Parent = nullptr);
  ~TConfigurationDialog() override;

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
