/*
 * Measures one speed-limit entry on a worker thread that the constructor starts, using its own
 * copy of the entry. Run stores the rate, or the exception's message, in result_ under mutex_ and
 * sets finished_ only after that. Wait processes the dispatcher's messages until finished_ is set,
 * then joins the worker and returns the result. The destructor cancels and then waits, so the
 * worker is joined before the object goes. The free functions are the window's decisions about
 * starting, storing and enabling.
 */
#include "views/SpeedEstimate.h"

#include <chrono>

#include "platform/Dispatcher.h"
#include "platform/MessageBox.h"

namespace tarnwall {

TSpeedEstimate::TSpeedEstimate(const TSpeedLimitInfo& Entry, int Seconds, TMeasure Measure) : seconds_(Seconds) {
  // The worker reads only this copy, never the caller's entry.
  copy_.Add()->Assign(&Entry);
  if (!Measure)
    Measure = [](const TSpeedLimitInfo& E, int S, const TSpeedMeasureControl* C) { return MeasureSpeed(E, S, C); };
  // worker_ is the last member to be initialised, so copy_ and seconds_ are ready when Run starts
  // reading them.
  worker_ = std::thread([this, Measure = std::move(Measure)] { Run(Measure); });
}

TSpeedEstimate::~TSpeedEstimate() {
  Cancel();
  Wait();
}

void TSpeedEstimate::Run(TMeasure Measure) {
  TSpeedMeasureControl control;
  control.Cancelled = [this] { return cancelled_.load(); };
  control.Progress = [this](double Elapsed, std::int64_t) {
    std::lock_guard lock(mutex_);
    elapsed_ = Elapsed;
  };
  TResult result;
  try {
    result.Rate = Measure(*copy_.Items(0), seconds_, &control);
  } catch (const std::exception& e) {
    result.Error = e.what();
    if (result.Error.empty()) result.Error = "The measurement failed";
  } catch (...) {
    result.Error = "The measurement failed";
  }
  result.Cancelled = cancelled_;
  {
    std::lock_guard lock(mutex_);
    result_ = result;
  }
  // Set only after result_ is stored, so once Wait's loop ends it reads a complete result.
  finished_ = true;
}

double TSpeedEstimate::Elapsed() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

TSpeedEstimate::TResult TSpeedEstimate::Wait() {
  if (worker_.joinable()) {
    // The worker may wait for the main thread to answer a message box.
    while (!finished_) {
      platform::ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker_.join();
  }
  std::lock_guard lock(mutex_);
  return result_;
}

bool CheckEstimateSelection(const TSpeedLimitInfo* Selected) {
  if (Selected != nullptr) return true;
  platform::ShowMessageBox("Please select an item to get speed of first", "Not selected", platform::mbOK,
                           platform::miExclamation);
  return false;
}

bool ApplyEstimate(TSpeedLimitCollection& Limits, const std::string& Name, const TSpeedEstimate::TResult& Result) {
  if (!Result.Error.empty()) {
    platform::ShowMessageBox(Result.Error, "Error getting speed", platform::mbOK, platform::miExclamation);
    return false;
  }
  // Checked after Error, so a cancelled measurement that also threw still shows its error.
  if (Result.Cancelled) return false;
  TSpeedLimitInfo* entry = Limits.FindByName(Name);
  if (entry == nullptr) return false;
  entry->Threshold = Result.Rate;
  return true;
}

TLimitControlState LimitControlState(const TSpeedLimitInfo* Selected) {
  return {Selected != nullptr, Selected != nullptr && Selected->ObeyLimit};
}

} // namespace tarnwall
