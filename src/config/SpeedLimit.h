// Per-device speed limits: whether a run to a device needs a minimum transfer
// rate, and how long a measurement lasts. Stored inside the configuration.
#pragma once

#include <string>

#include "base/Classes.h"

namespace tarnwall {

class TMirrorItem;

enum TSpeedUnit : uint8_t { suBytes, suKilobytes, suMegabytes };

class TSpeedLimitInfo : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TSpeedLimitInfo"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  std::string Name;
  bool ObeyLimit = false;
  double Threshold = 0;
  TSpeedUnit Units = suKilobytes;
  int TestPeriod = 5;
  bool UsedDefined = false;
  // Run-time: the FTP item this entry was made for (not owned, not stored).
  TMirrorItem* Item = nullptr;
};

class TSpeedLimitCollection : public TOwnedCollection<TSpeedLimitInfo> {
public:
  explicit TSpeedLimitCollection(TPersistent* Owner = nullptr)
      : TOwnedCollection<TSpeedLimitInfo>("TSpeedLimitInfo", Owner) {}

  // Exact, case-sensitive name match; -1 / nullptr when absent.
  int IndexOfName(const std::string& Name) const;
  TSpeedLimitInfo* FindByName(const std::string& Name) const;
  TSpeedLimitInfo* FindUserDefined(const std::string& Name) const;
};

// Converts a rate in bytes per second to Units.
double BytesPerSecondIn(double BytesPerSecond, TSpeedUnit Units);

const std::vector<std::string>& SpeedUnitNames();

} // namespace tarnwall
