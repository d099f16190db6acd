#include "base/outcome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace velmora::base {
namespace {

Outcome<std::string> name_of(int id) {
  if (id < 0) return unexpected("no such id: " + std::to_string(id));
  if (id == 0) return "zero";  // converts through std::string, as std::expected allows
  return std::to_string(id);
}

Status check(bool good) {
  if (!good) return unexpected("not good");
  return {};
}

TEST(Outcome, ValueOrErrorAndHowTheyAreTold) {
  const auto zero = name_of(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(static_cast<bool>(zero));
  EXPECT_EQ(zero.value(), "zero");
  EXPECT_EQ(*name_of(7), "7");
  EXPECT_EQ(name_of(7)->size(), 1u);

  const auto missing = name_of(-3);
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(static_cast<bool>(missing));
  EXPECT_EQ(missing.error(), "no such id: -3");

  // Move-only values can be returned and taken out.
  Outcome<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned.has_value());
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);

  // Only an explicit test turns an Outcome into bool, as with std::expected.
  static_assert(!std::is_convertible_v<Outcome<int>, bool>);
  static_assert(!std::is_convertible_v<Status, bool>);
}

TEST(Outcome, StatusCarriesOnlyTheError) {
  EXPECT_TRUE(check(true).has_value());
  EXPECT_TRUE(Status{}.has_value());
  const Status bad = check(false);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "not good");
  // An empty message is still a failure.
  EXPECT_FALSE(Status(unexpected("")).has_value());
}

// The kind travels with the words through both shapes and through error_of, also with new
// words; an error without one is Failed.
TEST(Outcome, ErrorsCarryTheirKindWhenHandedOn) {
  EXPECT_EQ(name_of(-1).error_kind(), ErrorKind::Failed);
  EXPECT_EQ(check(false).error_kind(), ErrorKind::Failed);
  const struct {
    ErrorKind kind;
  } cases[] = {{ErrorKind::Cancelled}, {ErrorKind::InvalidInput}, {ErrorKind::NotFound},
               {ErrorKind::Io},        {ErrorKind::Unsupported},  {ErrorKind::Busy}};
  for (const auto& c : cases) {
    const Outcome<int> first = unexpected("first", c.kind);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error_kind(), c.kind);
    const Status handed = error_of(first);
    EXPECT_EQ(handed.error(), "first");
    EXPECT_EQ(handed.error_kind(), c.kind);
    const Outcome<std::string> reworded = error_of(handed, "second: " + handed.error());
    EXPECT_EQ(reworded.error(), "second: first");
    EXPECT_EQ(reworded.error_kind(), c.kind);
  }
}

}  // namespace
}  // namespace velmora::base
