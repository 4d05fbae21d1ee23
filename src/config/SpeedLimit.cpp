/*
 * Speed-limit entries are serialized through their property list. The collection offers lookups by
 * name, one of them limited to user-defined entries, and BytesPerSecondIn converts a measured rate
 * into an entry's units.
 */
#include "config/SpeedLimit.h"

namespace tarnwall {

const std::vector<std::string>& SpeedUnitNames() {
  // The names are listed in the order of TSpeedUnit's values.
  static const std::vector<std::string> n{"suBytes", "suKilobytes", "suMegabytes"};
  return n;
}

void TSpeedLimitInfo::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TSpeedLimitInfo*>(Source);
  if (s == nullptr) return TCollectionItem::Assign(Source);
  Name = s->Name;
  ObeyLimit = s->ObeyLimit;
  Threshold = s->Threshold;
  Units = s->Units;
  TestPeriod = s->TestPeriod;
  UsedDefined = s->UsedDefined;
  // Item is copied as well, but Properties leaves it out, so it is never stored.
  Item = s->Item;
}

const TPropList& TSpeedLimitInfo::Properties() const {
  using C = TSpeedLimitInfo;
  // Built once on first use and shared by every entry.
  static const TPropList props = {
      prop::String("Name", &C::Name),
      prop::Boolean("ObeyLimit", &C::ObeyLimit),
      prop::Float("Threshold", &C::Threshold),
      prop::Enumeration("Units", &C::Units, SpeedUnitNames()),
      prop::Integer("TestPeriod", &C::TestPeriod),
      prop::Boolean("UsedDefined", &C::UsedDefined),
  };
  return props;
}

int TSpeedLimitCollection::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Name == Name) return i;
  return -1;
}

TSpeedLimitInfo* TSpeedLimitCollection::FindByName(const std::string& Name) const {
  int i = IndexOfName(Name);
  return i < 0 ? nullptr : Items(i);
}

TSpeedLimitInfo* TSpeedLimitCollection::FindUserDefined(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->UsedDefined && Items(i)->Name == Name) return Items(i);
  return nullptr;
}

double BytesPerSecondIn(double BytesPerSecond, TSpeedUnit Units) {
  switch (Units) {
  case suKilobytes:
    // 2,097,152 bytes per second gives 2048 here and 2 for suMegabytes. An unknown unit returns
    // the rate unchanged.
    return BytesPerSecond / 1024.0;
  case suMegabytes:
    return BytesPerSecond / 1024.0 / 1024.0;
  default:
    return BytesPerSecond;
  }
}

} // namespace tarnwall
