// The check `record` makes of its output before capturing: every fault the render would meet
// at the end, found at the start and named in the user's words; a FIFO's reader kept.
#include "platform/output_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/media_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(OutputProbe, FaultsAreNamedWithThePathAsGiven) {
  velmora::testing::TempDir dir;
  fs::create_directory(dir.file("folder"));
  std::ofstream(dir.file("file")).put('x');
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool folder;
    std::string error;  // empty: usable
  } cases[] = {
      {"new.gif", false, ""},
      {"file", false, ""},  // replaced
      {"folder/new.mp4", false, ""},
      {"frames/", true, ""},  // created
      {"folder/", true, ""},
      {"folder", false, "Failed to create output file folder: it is a folder"},
      {"file/", true, "Failed to create output folder file/: it exists and is not a folder"},
      {"file/x.gif", false, "Failed to create output file file/x.gif: Not a directory"},
      {"gone/x.gif", false, "Failed to create output file gone/x.gif: No such file or directory"},
      {"gone/frames/", true, "Failed to create output folder gone/frames/: No such file or directory"},
      {"fifo", false, "Failed to create output file fifo: nothing is reading from it"},
  };
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    const auto probe = probe_output(c.path, c.folder);
    EXPECT_EQ(probe.has_value() ? std::string() : probe.error(), c.error) << c.path;
  }
  fs::current_path(was);
  EXPECT_EQ(velmora::testing::names_in(dir.path()), (std::set<std::string>{"fifo", "file", "folder"}));
}

TEST(OutputProbe, AFifosReaderSeesNoEndUntilTheProbeIsDropped) {
  velmora::testing::TempDir dir;
  const std::string fifo = dir.file("out.gif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char byte = 0;
  {
    auto probe = probe_output(fifo, false);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    // A writer is there: no data yet, but no end either.
    EXPECT_EQ(::read(reader, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // the end, once the probe let go
  ::close(reader);
}

TEST(OutputProbe, AFolderThatTakesNoFilesIsRefused) {
  velmora::testing::TempDir dir;
  fs::create_directory(dir.file("locked"));
  ::chmod(dir.file("locked").c_str(), 0555);
  ::chmod(dir.path().c_str(), 0755);
  const std::string file = dir.file("locked/out.gif"), frames = dir.file("locked/frames/");
  // As root every folder takes files: the check runs as an ordinary user.
  const auto child = velmora::media::testing::run_in_child({std::nullopt, true}, [&] {
    const auto a = probe_output(file, false);
    const auto b = probe_output(frames, true);
    return (a.has_value() ? std::string("usable") : a.error()) + "\n" + (b.has_value() ? std::string("usable") : b.error());
  });
  ASSERT_TRUE(child.completed);
  EXPECT_EQ(child.text, "Failed to create output file " + file + ": Permission denied\nFailed to create output folder " +
                            frames + ": Permission denied");
  EXPECT_FALSE(folder_takes_files(dir.file("file-that-is-not-there")));
  EXPECT_TRUE(folder_takes_files(dir.path()));
}

}  // namespace
}  // namespace velmora::platform
