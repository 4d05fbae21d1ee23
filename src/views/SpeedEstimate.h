// "Estimate transfer rate": one measurement of a speed-limit entry's device on
// a worker thread, so that the window stays responsive, shows the progress
// and can stop it.
//
// Threads: create, poll and destroy on the main thread. The worker measures a
// copy of the entry (the window may change or delete the original meanwhile);
// the progress and the result are guarded by a lock. A message box the
// measurement shows (device not available) is answered on the main thread
// through the current box, so the main thread must keep its loop running
// while the estimate runs; Wait and the destructor process the dispatcher's
// messages while they wait, so the worker is always joined without a
// deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/SpeedLimit.h"
#include "manager/SpeedCheck.h"

namespace tarnwall {

class TSpeedEstimate {
public:
  using TMeasure = std::function<double(const TSpeedLimitInfo&, int, const TSpeedMeasureControl*)>;

  struct TResult {
    bool Cancelled = false;
    double Rate = 0;   // in the entry's Units per second
    std::string Error; // the measurement raised this; "" when it did not
  };

  // Starts measuring Entry for Seconds. Measure defaults to MeasureSpeed.
  TSpeedEstimate(const TSpeedLimitInfo& Entry, int Seconds, TMeasure Measure = {});
  // Cancels and joins the worker.
  ~TSpeedEstimate();
  TSpeedEstimate(const TSpeedEstimate&) = delete;
  TSpeedEstimate& operator=(const TSpeedEstimate&) = delete;

  // Asks the worker to stop after the copy in progress.
  void Cancel() { cancelled_ = true; }
  bool Finished() const { return finished_; }
  // Seconds measured so far (for the progress display).
  double Elapsed() const;
  int Seconds() const { return seconds_; }
  // Joins the worker (processing the dispatcher's messages meanwhile) and
  // returns the outcome; a cancelled estimate reports Cancelled.
  TResult Wait();

private:
  void Run(TMeasure Measure);

  TSpeedLimitCollection copy_;
  const int seconds_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  double elapsed_ = 0;
  TResult result_;
  std::thread worker_;
};

// btnTestRate without a selected entry: "Please select an item to get speed
// of first" ("Not selected"); false then.
bool CheckEstimateSelection(const TSpeedLimitInfo* Selected);

// Stores a finished estimate: the rate becomes the Threshold of the entry
// named Name (when it is still there); a cancelled estimate changes nothing;
// one that raised tells its error ("Error getting speed"). True when a
// Threshold was stored.
bool ApplyEstimate(TSpeedLimitCollection& Limits, const std::string& Name, const TSpeedEstimate::TResult& Result);

// The speed-limit controls: the group only with a selected entry, its value
// controls only while the entry's limit applies.
struct TLimitControlState {
  bool Group = false;
  bool Values = false;
};
TLimitControlState LimitControlState(const TSpeedLimitInfo* Selected);

} // namespace tarnwall
