/*
 * Checks how TExceptionNotifier passes an exception to registered handlers, and what it shows when
 * no handler takes the exception. The fixture replaces the notifier's MessageBox hook with one
 * that records each box. Handler makes handlers that log their name into asked and return a fixed
 * answer. A registration ties a handler to class names with a derived or non-derived flag; the
 * handler is identified by its owner and Id, not by its callable. The tests cover which
 * registrations match, the order they are asked in, duplicate and missing registrations, removal
 * from inside a handler, and the report of leftovers when the notifier is destroyed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "diagnostics/ExceptionNotifier.h"

namespace tarnwall {
namespace {

// ETestChild derives from ETestBase. This gives a parent and a child class, so derived and
// non-derived interest can be told apart.
TARNWALL_DECLARE_EXCEPTION(ETestBase, Exception);
TARNWALL_DECLARE_EXCEPTION(ETestChild, ETestBase);

struct Box {
  std::string text, caption;
  TMessageBoxIcon icon;
};

class Notifier : public ::testing::Test {
protected:
  void SetUp() override {
    notifier = std::make_unique<TExceptionNotifier>();
    // Every box the notifier would show is recorded here instead. Tests can then check its text,
    // caption and icon without a real dialog.
    notifier->MessageBox = [this](const std::string& text, const std::string& caption, TMessageBoxIcon icon) {
      boxes.push_back({text, caption, icon});
    };
  }
  // A handler named Name that records being asked and answers Result.
  TExceptionHandler Handler(const std::string& Name, bool Result, int Id = 0) {
    // Only the owner pointer and Id identify the registration, while Name and Result live in the
    // callable. So Handler("", false, 2) later removes the one registered as "newer".
    return {this, Id, [this, Name, Result](TExceptionNotifier* sender, const Exception&) {
              EXPECT_EQ(sender, notifier.get());
              asked.push_back(Name);
              return Result;
            }};
  }
  std::vector<Box> boxes;
  std::vector<std::string> asked;
  std::unique_ptr<TExceptionNotifier> notifier; // last: its destructor may still report into boxes
};

TEST_F(Notifier, DerivedInterestInTheBaseClassSeesEveryException) {
  notifier->AddDerivedInterest(Handler("all", true), {ExceptionClassName<Exception>()});
  notifier->HandleException(ETestChild("x"));
  notifier->HandleException(EAssertionFailed("broken", "Module"));
  notifier->HandleException(Exception("plain"));
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(boxes.empty());
  notifier->RemoveDerivedInterest(Handler("all", true), {"Exception"});
}

TEST_F(Notifier, NewestRegistrationIsAskedFirstAndRefusalPassesItOn) {
  notifier->AddDerivedInterest(Handler("older", true, 1), {"ETestBase"});
  notifier->AddNonDerivedInterest(Handler("newer", false, 2), {"ETestChild"});
  // "unrelated" has non-derived interest in ETestBase, which an ETestChild never matches, so it is
  // not asked. "newer" refuses and "older" accepts, so no box appears.
  notifier->AddNonDerivedInterest(Handler("unrelated", true, 3), {"ETestBase"});
  notifier->HandleException(ETestChild("x"));
  EXPECT_EQ(asked, (std::vector<std::string>{"newer", "older"}));
  EXPECT_TRUE(boxes.empty());

  // With the older one gone, nobody takes it.
  asked.clear();
  notifier->RemoveDerivedInterest(Handler("older", true, 1), {"ETestBase"});
  notifier->HandleException(ETestChild("disk gone"));
  EXPECT_EQ(asked, std::vector<std::string>{"newer"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Exception type ETestChild: disk gone");
  EXPECT_EQ(boxes[0].caption, "Unhandled exception");
  EXPECT_EQ(boxes[0].icon, TMessageBoxIcon::Exclamation);
  notifier->RemoveNonDerivedInterest(Handler("", false, 2), {"ETestChild"});
  notifier->RemoveNonDerivedInterest(Handler("", false, 3), {"ETestBase"});
}

TEST_F(Notifier, NonDerivedInterestOfTheParentDoesNotCoverTheChild) {
  notifier->AddNonDerivedInterest(Handler("parent only", true), {"ETestBase"});
  notifier->HandleException(ETestChild("child"));
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Exception type ETestChild: child");
  notifier->HandleException(ETestBase("base"));
  EXPECT_EQ(asked, std::vector<std::string>{"parent only"});
  EXPECT_EQ(boxes.size(), 1u);
  notifier->RemoveNonDerivedInterest(Handler("", true), {"ETestBase"});
}

TEST_F(Notifier, SameHandlerClassAndFlagIsRegisteredOnce) {
  // Naming ETestBase twice in one call still gives one registration. The next call has the same
  // owner and Id 0 but another callable; it adds nothing and the first callable stays.
  notifier->AddDerivedInterest(Handler("a", false), {"ETestBase", "ETestBase"});
  notifier->AddDerivedInterest(Handler("same identity, other callable", true), {"ETestBase"});
  EXPECT_EQ(notifier->Count(), 1);
  notifier->AddNonDerivedInterest(Handler("a", false), {"ETestBase"}); // other flag
  notifier->AddDerivedInterest(Handler("b", false, 7), {"ETestBase"}); // other handler
  notifier->AddDerivedInterest(Handler("a", false), {"ETestChild"});   // other class
  EXPECT_EQ(notifier->Count(), 4);
  notifier->HandleException(ETestChild("x"));
  // Newest first: the ETestChild registration answers "a", then "b", then the oldest "a". The
  // non-derived ETestBase one does not match. All three refuse, so a box is recorded too.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(Notifier, RemovingAMissingRegistrationIsAPreconditionFailure) {
  notifier->AddNonDerivedInterest(Handler("a", true), {"ETestBase"});
  try {
    // The only registration is non-derived, so removing a derived one for the same class fails.
    // The second attempt uses Id 9, which was never registered.
    notifier->RemoveDerivedInterest(Handler("a", true), {"ETestBase"});
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.AssertMessage(),
              "Attempted to remove derived exception type \"ETestBase\", but does not exist in our list");
  }
  try {
    notifier->RemoveNonDerivedInterest(Handler("a", true, 9), {"ETestBase"});
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.AssertMessage(),
              "Attempted to remove non-derived exception type \"ETestBase\", but does not exist in our list");
  }
  EXPECT_EQ(notifier->Count(), 1);
}

TEST_F(Notifier, HandlerMayUnregisterWhileBeingAsked) {
  TExceptionHandler self{this, 1, nullptr};
  // self is captured by reference, so the callable removes the very registration that is being
  // asked. The notifier must still go on to ask "older" afterwards.
  self.Handle = [this, &self](TExceptionNotifier* sender, const Exception&) {
    sender->RemoveDerivedInterest(self, {"Exception"});
    asked.push_back("self");
    return false;
  };
  notifier->AddDerivedInterest(Handler("older", true, 2), {"Exception"});
  notifier->AddDerivedInterest(self, {"Exception"});
  notifier->HandleException(ETestBase("x"));
  EXPECT_EQ(asked, (std::vector<std::string>{"self", "older"}));
  EXPECT_EQ(notifier->Count(), 1);
}

TEST_F(Notifier, DestructionReportsRegistrationsLeftNewestFirst) {
  notifier->AddDerivedInterest(Handler("a", true), {"ETestBase"});
  notifier->AddNonDerivedInterest(Handler("a", true), {"ETestChild"});
  // Both registrations share owner and Id but differ in flag. So the box lists two entries, newest
  // first, separated by a comma.
  notifier.reset();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "ETestChild(non-derived), ETestBase(derived)");
  EXPECT_EQ(boxes[0].caption, "Following handlers were not freed");
  EXPECT_EQ(boxes[0].icon, TMessageBoxIcon::Information);
}

TEST(ExceptionClassName, NamesTheClass) {
  EXPECT_EQ(ExceptionClassName<ETestChild>(), "ETestChild");
  EXPECT_EQ(ExceptionClassName<EAssertionFailed>(), "EAssertionFailed");
}

} // namespace
} // namespace tarnwall
