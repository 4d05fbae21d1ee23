#include "manager/SubjectObserver.h"

#include <algorithm>

namespace tarnwall {

TCopyManagerVolumeChangeNotification::TCopyManagerVolumeChangeNotification(const TVolumeChangeCollection& Table) {
  table_.Assign(&Table);
}

TObserver::~TObserver() {
  if (subject_ != nullptr) subject_->Detach(this);
}

TSubject::~TSubject() {
  while (!observers_.empty()) {
    observers_.back()->SetSubject(nullptr);
    observers_.pop_back();
  }
}

void TSubject::Attach(TObserver* Observer) {
  observers_.push_back(Observer);
  Observer->SetSubject(this);
}

void TSubject::Detach(TObserver* Observer) {
  auto it = std::find(observers_.begin(), observers_.end(), Observer);
  if (it == observers_.end()) return;
  observers_.erase(it);
  // A detached observer may outlive this subject: it must not call back.
  if (Observer->Subject() == this) Observer->SetSubject(nullptr);
}

void TSubject::Notify(TNotificationContext& Notification) {
  // Copy: an observer may detach itself while being updated.
  const std::vector<TObserver*> observers = observers_;
  for (TObserver* o : observers) o->Update(Notification);
}

} // namespace tarnwall
