#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/limits.hpp"

namespace velmora::platform {
namespace {

// Puts MALLOC_ARENA_MAX back as it was when the test ends.
class ArenaVariable {
 public:
  ArenaVariable() {
    if (const char* v = std::getenv("MALLOC_ARENA_MAX")) saved_ = v;
  }
  ~ArenaVariable() {
    if (saved_) ::setenv("MALLOC_ARENA_MAX", saved_->c_str(), 1);
    else ::unsetenv("MALLOC_ARENA_MAX");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(AllocatorArenas, FewArenasForAnyProcessorCountNeverFewerForMore) {
  // Two cores queued on a single arena (WebM ran 15 % slower); more than a handful on many cores
  // held a frame's worth of free memory each and bought no speed.
  unsigned last = 0;
  for (unsigned processors : {1u, 2u, 3u, 4u, 8u, 15u, 16u, 64u, 1024u}) {
    const unsigned arenas = allocator_arenas_for(processors);
    SCOPED_TRACE(processors);
    EXPECT_GE(arenas, 2u);
    EXPECT_LE(arenas, 4u);
    EXPECT_GE(arenas, last);
    last = arenas;
  }
}

// Under AddressSanitizer the allocator is the sanitizer's, which takes no arena setting.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
TEST(AllocatorArenas, CapFollowsTheProcessorsUnlessTheEnvironmentSetsOne) {
  ArenaVariable keep;
  ::unsetenv("MALLOC_ARENA_MAX");
  EXPECT_EQ(cap_allocator_arenas(), allocator_arenas_for(usable_processors()));
  // A user's own setting is glibc's to apply: we leave it alone.
  ::setenv("MALLOC_ARENA_MAX", "1", 1);
  EXPECT_EQ(cap_allocator_arenas(), 0u);
}
#endif

}  // namespace
}  // namespace velmora::platform
