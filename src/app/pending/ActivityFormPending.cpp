/*
 * Minimal TActivityForm: it sets the window title and hands out an observer that ignores every
 * notification. Refresh only shows a message box saying the activity window is not available.
 */
#include "app/ActivityForm.h"
#include "app/pending/NotThereYet.h"

namespace tarnwall::app {

namespace {
// Lets callers register an observer without anything reacting to updates.
class TIgnoringObserver final : public TObserver {
public:
  void Update(TNotificationContext&) override {}
};
} // namespace

struct TActivityForm::TPrivate {
  TIgnoringObserver Adapter;
};

TActivityForm::TActivityForm(TAppLogger&, TConfiguration&, QWidget* Parent)
    : QWidget(Parent), d_(std::make_unique<TPrivate>()) {
  setWindowTitle(QStringLiteral("Recent activity"));
}
TActivityForm::~TActivityForm() = default;
TObserver& TActivityForm::Adapter() { return d_->Adapter; }
void TActivityForm::Refresh() { SayNotThereYet(this, QStringLiteral("The activity window")); }

} // namespace tarnwall::app
