// Subject and observer: the copy manager tells the windows what happens
// without knowing them. A subject hands each notification to its observers
// in the order they were attached, on the calling thread.
//
// Observers are attached and detached on the main thread only; the list is
// not locked. Neither side owns the other: destroying a subject leaves its
// observers unattached, destroying an observer detaches it.
#pragma once

#include <memory>
#include <vector>

#include "base/Classes.h"
#include "manager/CopyManagerTypes.h"

namespace tarnwall {

class TSubjectInterface;

class TNotificationContext : public TComponent {
public:
  const char* ClassName() const override { return "TNotificationContext"; }
  TSubjectInterface* Subject = nullptr;
};

// Kind: 0 the first thread started, 2 the count changed, 1 the last ended.
class TCopyManagerNotification : public TNotificationContext {
public:
  const char* ClassName() const override { return "TCopyManagerNotification"; }
  int Kind = 0;
};

class TBackupCompletedNotification : public TNotificationContext {
public:
  const char* ClassName() const override { return "TBackupCompletedNotification"; }
  int ItemID = 0;
};

// Holds its own copy of the manager's table of runs waiting for a volume.
class TCopyManagerVolumeChangeNotification : public TNotificationContext {
public:
  explicit TCopyManagerVolumeChangeNotification(const TVolumeChangeCollection& Table);
  const char* ClassName() const override { return "TCopyManagerVolumeChangeNotification"; }
  const TVolumeChangeCollection& VolumeChangeCollection() const { return table_; }

private:
  TVolumeChangeCollection table_;
};

class TObserver {
public:
  TObserver() = default;
  TObserver(const TObserver&) = delete;
  TObserver& operator=(const TObserver&) = delete;
  virtual ~TObserver();

  virtual void Update(TNotificationContext& Notification) = 0;
  virtual void SetSubject(TSubjectInterface* Value) { subject_ = Value; }
  TSubjectInterface* Subject() const { return subject_; }

private:
  TSubjectInterface* subject_ = nullptr;
};

class TSubjectInterface {
public:
  virtual ~TSubjectInterface() = default;
  virtual const std::vector<TObserver*>& GetObservers() const = 0;
  virtual void Attach(TObserver* Observer) = 0;
  virtual void Detach(TObserver* Observer) = 0;
  virtual void Notify(TNotificationContext& Notification) = 0;
};

class TSubject : public TSubjectInterface {
public:
  TSubject() = default;
  TSubject(const TSubject&) = delete;
  TSubject& operator=(const TSubject&) = delete;
  ~TSubject() override;

  const std::vector<TObserver*>& GetObservers() const override { return observers_; }
  void Attach(TObserver* Observer) override;
  void Detach(TObserver* Observer) override;
  void Notify(TNotificationContext& Notification) override;

private:
  std::vector<TObserver*> observers_;
};

} // namespace tarnwall
