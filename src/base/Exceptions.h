// The exception hierarchy of the system.
//
// Every module has its own exception class (derived from Exception) whose
// message is the text the user or the log sees. Each class knows its own name
// and the names of its ancestors, so that the exception notifier can match
// handlers registered for a class "or anything derived from it" by name.
//
// Broken internal preconditions raise EAssertionFailed, which carries the
// fixed message and the name of the module that checked it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

  // The class name of the most derived exception class ("EItemException").
  virtual const char* ClassName() const noexcept { return "Exception"; }
  // The class names from the most derived class up to "Exception".
  std::vector<std::string> Ancestry() const;
  // True when this exception's class is Name or derives from it.
  bool InheritsFrom(std::string_view name) const;

protected:
  virtual void AppendAncestry(std::vector<std::string>& out) const { out.emplace_back("Exception"); }

private:
  std::string message_;
};

// Declares an exception class Name derived from Base with the constructors of
// Base and its name in the ancestry chain.
#define TARNWALL_DECLARE_EXCEPTION(Name, Base)                                                                         \
  class Name : public Base {                                                                                           \
  public:                                                                                                              \
    using Base::Base;                                                                                                  \
    const char* ClassName() const noexcept override { return #Name; }                                                  \
                                                                                                                       \
  protected:                                                                                                           \
    void AppendAncestry(std::vector<std::string>& out) const override {                                                \
      out.emplace_back(#Name);                                                                                         \
      Base::AppendAncestry(out);                                                                                       \
    }                                                                                                                  \
  }

// A broken precondition: a programming error, never a user error.
class EAssertionFailed : public Exception {
public:
  EAssertionFailed(std::string message, std::string module);
  const std::string& AssertMessage() const noexcept { return assertMessage_; }
  const std::string& Module() const noexcept { return module_; }
  const char* ClassName() const noexcept override { return "EAssertionFailed"; }

protected:
  void AppendAncestry(std::vector<std::string>& out) const override {
    out.emplace_back("EAssertionFailed");
    Exception::AppendAncestry(out);
  }

private:
  std::string assertMessage_;
  std::string module_;
};

// Raises EAssertionFailed(message, module) unless condition holds.
inline void Assert(bool condition, const char* message, const char* module) {
  if (!condition) throw EAssertionFailed(message, module);
}

// Errors without a module class of their own ("Unable to get size of file ...").
TARNWALL_DECLARE_EXCEPTION(EGeneralError, Exception);
// Out-of-memory conditions and failed resource creation.
TARNWALL_DECLARE_EXCEPTION(EOutOfResources, Exception);
// An Assign between incompatible classes.
TARNWALL_DECLARE_EXCEPTION(EConvertError, Exception);

} // namespace tarnwall
