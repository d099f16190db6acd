#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::platform {
namespace {

TEST(SharedLibrary, ResolvesExportedSymbolsAndReportsWhatIsMissing) {
  SharedLibrary missing;
  EXPECT_FALSE(missing.open("libvelmora-no-such-library.so.1"));
  EXPECT_FALSE(missing.loaded());
  EXPECT_NE(missing.error().find("libvelmora-no-such-library.so.1"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.symbol("strlen"), nullptr);

  SharedLibrary libc;
  ASSERT_TRUE(libc.open("libc.so.6")) << libc.error();
  auto* length = reinterpret_cast<std::size_t (*)(const char*)>(libc.symbol("strlen"));
  ASSERT_NE(length, nullptr) << libc.error();
  EXPECT_EQ(length("velmora"), 7u);
  EXPECT_EQ(libc.symbol("velmora_no_such_symbol"), nullptr);
  EXPECT_NE(libc.error().find("velmora_no_such_symbol"), std::string::npos) << libc.error();

  SharedLibrary moved = std::move(libc);
  EXPECT_TRUE(moved.loaded());
  EXPECT_FALSE(libc.loaded());
  EXPECT_NE(moved.symbol("strlen"), nullptr);
}

}  // namespace
}  // namespace velmora::platform
