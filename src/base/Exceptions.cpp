/*
 * Collects an exception's class names through the virtual AppendAncestry chain, most derived
 * first, so handlers can be matched by name.
 */
#include "base/Exceptions.h"

namespace tarnwall {

std::vector<std::string> Exception::Ancestry() const {
  std::vector<std::string> chain;
  AppendAncestry(chain);
  return chain;
}

bool Exception::InheritsFrom(std::string_view name) const {
  for (const auto& n : Ancestry())
    if (n == name) return true;
  return false;
}

// The shown message appends the module in parentheses, as "text (module)", while both parts are
// also kept apart.
EAssertionFailed::EAssertionFailed(std::string message, std::string module)
    : Exception(message + " (" + module + ")"), assertMessage_(std::move(message)), module_(std::move(module)) {}

} // namespace tarnwall
