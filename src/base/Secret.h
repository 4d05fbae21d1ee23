// A password held in memory: wiped when it goes (and when moved from), and
// never printed (there is no conversion to a string and no stream operator).
// Not synchronised: one owner at a time.
#pragma once

#include <string.h>

#include <string>
#include <utility>

namespace tarnwall {

class TSecret {
public:
  TSecret() = default;
  explicit TSecret(std::string Value) : value_(std::move(Value)) {}
  ~TSecret() { Wipe(); }
  TSecret(const TSecret& O) : value_(O.value_) {}
  TSecret& operator=(const TSecret& O) {
    if (this != &O) {
      Wipe();
      value_ = O.value_;
    }
    return *this;
  }
  TSecret(TSecret&& O) noexcept : value_(std::move(O.value_)) { O.Wipe(); }
  TSecret& operator=(TSecret&& O) noexcept {
    if (this != &O) {
      Wipe();
      value_ = std::move(O.value_);
      O.Wipe();
    }
    return *this;
  }

  bool Empty() const { return value_.empty(); }
  // For the library call that needs it, and nothing else.
  const char* CStr() const { return value_.c_str(); }
  std::size_t Size() const { return value_.size(); }
  bool operator==(const TSecret& O) const { return value_ == O.value_; }

  void Wipe() {
    // The whole buffer: a short value moved away leaves its bytes behind.
    ::explicit_bzero(value_.data(), value_.capacity());
    value_.clear();
  }

private:
  std::string value_;
};

} // namespace tarnwall
