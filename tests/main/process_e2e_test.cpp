// The process as a whole: a reader that goes away, a runtime that cannot be built.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "studio/gif_reader.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Process, DemoFinishesItsGifWhenStandardOutputHasNoReader) {
  const testing::TempDir temp;
  const std::string& dir = temp.path();
  {
    // As `velmora demo -o p.gif | head -0`: every progress line goes to a pipe nobody reads.
    ChildProcess demo({"demo", "-o", "p.gif"}, dir);
    demo.close_output();
    const auto code = demo.wait_for_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  ASSERT_TRUE(fs::exists(dir + "/p.gif"));
  EXPECT_EQ(decode_gif(dir + "/p.gif").frames.size(), 10u);
}

// Run through the shell: limits on address space and stack size make the system refuse the
// second worker thread's stack (1 GiB each, 1.6 GiB of address space in all), whatever the
// number of processors, once the first one has started.
TEST(Process, RuntimeThatCannotStartItsWorkersFailsWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit in the limited address space";
#endif
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one worker only: nothing fails to start";
  const std::string script = "ulimit -s 1048576 && ulimit -v 1677721 && \"" + velmora_binary() +
                             "\" status 2>&1; echo \"exit $?\"";
  FILE* shell = ::popen(script.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, shell)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(shell), 0) << out;
  EXPECT_EQ(out, "Failed building the Runtime\nexit 101\n");
}

}  // namespace
}  // namespace velmora::testing
