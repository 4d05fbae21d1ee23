// The application's handler of exceptions that no code caught: parts of the
// program register interest in exception classes, each with a handler, and
// an exception is offered to the matching handlers, newest registration
// first, until one takes it. One nobody takes is shown in a message box.
//
// Classes are named by their ClassName() ("EItemException"); a derived
// interest also covers every class whose Ancestry() holds that name.
//
// "The same handler" is decided by the handler's identity, never by
// comparing the callables: Owner is the object the handler belongs to (the
// main window, say) and Id tells apart several handlers of one owner. Two
// registrations with equal identity, class and flag are one registration.
//
// Used on the main thread only; not thread-safe. Handlers may register and
// remove interests while they run: HandleException works on a copy of the
// list taken when it starts. An exception thrown by a handler propagates.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Classes.h"
#include "base/Exceptions.h"
#include "system/MessageBoxHook.h"

namespace tarnwall {

class TExceptionNotifier;

struct TExceptionHandler {
  const void* Owner = nullptr;
  int Id = 0;
  // True: the exception was handled.
  std::function<bool(TExceptionNotifier* Sender, const Exception& E)> Handle;

  bool SameAs(const TExceptionHandler& Other) const { return Owner == Other.Owner && Id == Other.Id; }
};

// One registration.
struct TExceptionInterest {
  TExceptionHandler Handler;
  std::string ClassName;
  bool Derived = false;
};

// The class name of exception class E, for registering without typing names.
template <class E> std::string ExceptionClassName() {
  static_assert(std::is_base_of_v<Exception, E>);
  if constexpr (std::is_constructible_v<E, std::string>)
    return E(std::string()).ClassName();
  else
    return E(std::string(), std::string()).ClassName();
}

class TExceptionNotifier : public TComponent {
public:
  TExceptionNotifier() = default;
  // Reports registrations still present ("Following handlers were not freed").
  ~TExceptionNotifier() override;
  const char* ClassName() const override { return "TExceptionNotifier"; }
  const TPropList& Properties() const override;

  void AddDerivedInterest(const TExceptionHandler& Handler, const std::vector<std::string>& Classes);
  void AddNonDerivedInterest(const TExceptionHandler& Handler, const std::vector<std::string>& Classes);
  // A registration that does not exist is a broken precondition (EAssertionFailed).
  void RemoveDerivedInterest(const TExceptionHandler& Handler, const std::vector<std::string>& Classes);
  void RemoveNonDerivedInterest(const TExceptionHandler& Handler, const std::vector<std::string>& Classes);

  // Offers E to the matching handlers, newest first; shows "Unhandled
  // exception" when none takes it.
  void HandleException(const Exception& E);

  int Count() const { return static_cast<int>(interests_.size()); }
  // In registration order.
  const std::vector<TExceptionInterest>& Interests() const { return interests_; }

  // Where the notifier's boxes go; the program's message box unless replaced.
  TMessageBoxHook MessageBox = PlatformMessageBox;

private:
  void Add(const TExceptionHandler& Handler, const std::vector<std::string>& Classes, bool Derived);
  void Remove(const TExceptionHandler& Handler, const std::vector<std::string>& Classes, bool Derived);
  std::vector<TExceptionInterest> interests_;
};

} // namespace tarnwall
