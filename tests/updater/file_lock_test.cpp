#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using Status = LockAttempt::Status;

class FileLockTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(FileLockTest, OneHolderAtATimeAndTheFileGoesWithTheLock) {
  const fs::path path = dir_ / "x.lock";
  LockAttempt first = try_lock_file(path);
  ASSERT_EQ(first.status, Status::Locked) << first.error.message();
  EXPECT_TRUE(first.lock.held());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(try_lock_file(path).status, Status::Busy);

  // Another process is kept out as well.
  const pid_t child = fork();
  if (child == 0) _exit(try_lock_file(path).status == Status::Busy ? 0 : 1);
  int wstatus = -1;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  // Moving the lock keeps it held; releasing removes the file and lets the next one in.
  FileLock moved = std::move(first.lock);
  EXPECT_FALSE(first.lock.held());
  EXPECT_EQ(try_lock_file(path).status, Status::Busy);
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(fs::exists(path));
  {
    LockAttempt again = try_lock_file(path);
    EXPECT_EQ(again.status, Status::Locked);
  }
  EXPECT_FALSE(fs::exists(path));
}

// Holders come and go while others are opening the file: a lock taken on a file that its
// previous holder has just removed must not count, or two holders would be inside at once.
TEST_F(FileLockTest, NeverTwoHoldersWhileHoldersComeAndGo) {
  const fs::path path = dir_ / "busy.lock";
  std::atomic<int> inside{0}, overlaps{0}, entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        LockAttempt a = try_lock_file(path);
        if (a.status != Status::Locked) continue;
        if (++inside > 1) ++overlaps;
        ++entries;
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(entries.load(), 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileLockTest, ALeftOverFileIsTakenOverAndRemoved) {
  const fs::path path = dir_ / "stale.lock";
  std::ofstream(path) << "left by a crashed run";
  {
    LockAttempt attempt = try_lock_file(path);
    EXPECT_EQ(attempt.status, Status::Locked);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileLockTest, UnusableLockPathsFail) {
  const LockAttempt missing = try_lock_file(dir_ / "no-such-dir" / "x.lock");
  EXPECT_EQ(missing.status, Status::Failed);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  // A symbolic link is not followed, so the lock can never create or remove another file.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.lock");
  EXPECT_EQ(try_lock_file(dir_ / "link.lock").status, Status::Failed);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.lock"));
}

}  // namespace
}  // namespace velmora::platform
