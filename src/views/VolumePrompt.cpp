/*
 * Holds the volume prompt's copy of the waiting table and its countdown; Tick records the count it
 * shows before it decrements.
 */
#include "views/VolumePrompt.h"

namespace tarnwall {

std::vector<std::string> VolumePromptColumns() { return {"Backup name", "Expected Vol", "In device", "Current Vol."}; }

bool TVolumePromptState::SetPending(const TVolumeChangeCollection& Pending) {
  pending_.Assign(&Pending);
  Restart();
  return pending_.Count() > 0;
}

std::string TVolumePromptState::Caption() const {
  return pending_.Count() >= 2 ? "Correct volumes not loaded" : "Correct volume not loaded";
}

TListRows TVolumePromptState::Rows() const {
  TListRows rows;
  pending_.AssignToView(rows);
  return rows;
}

void TVolumePromptState::Restart() { count_ = VolumePromptCountdown; }

// Starting from 30, the 31st tick shows 0, takes count_ to -1 and returns true.
bool TVolumePromptState::Tick() {
  shown_ = count_;
  --count_;
  return count_ < 0;
}

} // namespace tarnwall
