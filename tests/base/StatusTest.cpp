/*
 * Pins down how success and failure travel as return values. A Status is good, or failed with a
 * text and a code; a Result holds a value or such a failed Status and answers ok() and message()
 * the same way. statusFrom() turns a caught exception into a Status, so library errors join the
 * same path.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/Status.h"

namespace tavrin {
namespace {

TEST(Status, OkAndErrorCarryWhatTheCallerReads) {
  Status fine = Status::OK();
  EXPECT_TRUE(fine.ok());
  EXPECT_TRUE(static_cast<bool>(fine));
  EXPECT_EQ(fine.message(), "");
  EXPECT_EQ(fine.code(), 0);

  // An empty text is still a failure: the flag, not the text, says which.
  struct Case {
    std::string text;
    int code;
  };
  for (const Case& c :
       std::vector<Case>{{"The disk image cannot be opened.", 0}, {"", 0}, {"exec: nope", 2}}) {
    Status s = Status::error(c.text, c.code);
    EXPECT_FALSE(s.ok()) << c.text;
    EXPECT_FALSE(static_cast<bool>(s)) << c.text;
    EXPECT_EQ(s.message(), c.text);
    EXPECT_EQ(s.code(), c.code);
    // A copy must stay failed too, even when its text is empty.
    Status copy = s;
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(copy.message(), c.text);
  }
}

TEST(Status, ResultHoldsEitherTheValueOrTheFailure) {
  Result<std::string> value = std::string("4.2");
  // A fatal check, since the dereferences below need a value.
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, "4.2");
  EXPECT_EQ(value->size(), 3u);
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(value.message(), "");

  // A value that is itself empty is still a value.
  Result<std::string> empty = std::string();
  EXPECT_TRUE(empty.ok());

  Result<std::string> failed = Status::error("no answer", 110);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.message(), "no answer");
  EXPECT_EQ(failed.status().message(), "no answer");
  EXPECT_EQ(failed.status().code(), 110);
}

TEST(Status, ALibrarysExceptionKeepsItsTextAndASystemErrorItsErrno) {
  const std::system_error system(ENOENT, std::generic_category(), "/x/status.json");
  const std::runtime_error plain("The release manifest could not be read: not JSON");
  struct Case {
    // The reference keeps the exception's real type; a copy as plain std::exception would slice
    // off its errno and text.
    const std::exception& thrown;
    int code;
  };
  for (const Case& c : std::vector<Case>{{system, ENOENT}, {plain, 0}}) {
    Status s = statusFrom(c.thrown);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.thrown.what());
    EXPECT_EQ(s.code(), c.code);
  }
}

TEST(Status, ResultMovesAMoveOnlyValueOut) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  // value() is called on an rvalue so that the pointer is moved out; a unique_ptr cannot be
  // copied.
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace tavrin
