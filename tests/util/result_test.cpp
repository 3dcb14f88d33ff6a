/*
 * Checks that Result holds a value only on success, and that a failed Result keeps its message and
 * throws std::bad_optional_access from value(), using a type without a default constructor.
 */
#include <gtest/gtest.h>

#include <optional>

#include "util/status.h"

namespace hav {
namespace {

struct NoDefault {
  explicit NoDefault(int v) : v(v) {}
  int v;
};

TEST(Result, HoldsAValueOnlyOnSuccessAndNeedsNoDefaultConstructor) {
  Result<NoDefault> good(NoDefault(3));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value().v, 3);

  auto bad = Result<NoDefault>::Fail("refused");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status.message(), "refused");
  EXPECT_THROW(bad.value(), std::bad_optional_access);
}

}  // namespace
}  // namespace hav
