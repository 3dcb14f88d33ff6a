/*
 * Tests unique_fd ownership on real pipe descriptors: moves and assignment leave one owner,
 * assignment and scope exit close what was held, release hands the descriptor back open, and reset
 * returns the error number of the close.
 */
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace hav {
namespace {

// fcntl with F_GETFD fails on a descriptor that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverPathTheOwnershipTakes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    unique_fd a(p[0]);
    unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    unique_fd c;
    c = std::move(b);  // the moved-from owner must not close it
    EXPECT_TRUE(IsOpen(p[0]));
    c = unique_fd(p[1]);  // assigning closes what was held
    EXPECT_FALSE(IsOpen(p[0]));
    EXPECT_TRUE(IsOpen(p[1]));
  }
  EXPECT_FALSE(IsOpen(p[1]));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndResetReportsCloseErrors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  const int fd = unique_fd(p[0]).release();
  EXPECT_TRUE(IsOpen(fd));
  unique_fd owner(fd);
  EXPECT_EQ(owner.reset(), 0);
  EXPECT_FALSE(owner);
  EXPECT_EQ(unique_fd(fd).reset(), EBADF);  // already closed
}

}  // namespace
}  // namespace hav
