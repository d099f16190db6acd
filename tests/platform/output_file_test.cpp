#include "platform/output_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "source/synthesis.hpp"
#include "encode/image_writer.hpp"
#include "platform/folder_swap.hpp"
#include "studio/render.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Runs `write` (a write to a FIFO) with a bound: one that waits for a reader is reported, and
// then released by a reader that takes whatever it writes.
std::string bounded_error(const std::string& fifo, std::function<std::string()> write) {
  auto done = std::async(std::launch::async, std::move(write));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "the write to " << fifo << " was still waiting for a reader after 10 s";
  std::thread drain([&] { (void)testing::read_file(fifo); });
  const std::string error = done.get();
  drain.join();
  return error;
}

// A FIFO that nothing reads: the front ends that may write to FIFOs say so at once, and the
// HUD's confinement refuses anything but a regular file, read or not.
TEST(OutputFileFifo, NoReaderFailsAtOnceAndTheHudRefusesFifos) {
  const testing::TempDir temp;
  const std::string fifo = temp.path() + "/pipe.gif";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto frames = std::vector<base::RgbaFrame>{source::synthesize_snapshot_frame()};
  OutputOptions hud;
  hud.beneath = fs::path(temp.path());
  OutputOptions mcp;
  mcp.refuse_standard_output = true;
  struct Case {
    const char* front_end;
    std::string path;
    OutputOptions options;
    std::string reason;
  } cases[] = {
      {"command line", fifo, {}, "nothing is reading from it"},
      {"MCP", fifo, mcp, "nothing is reading from it"},
      {"HUD", "pipe.gif", hud, "the path names a FIFO, device or socket, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front_end);
    const std::string error = bounded_error(fifo, [&] { return studio::export_gif(frames, 66, c.path, c.options).error(); });
    EXPECT_EQ(error, "Failed to create output file " + c.path + ": " + c.reason);
  }
  // With a reader waiting, the HUD still writes nothing into it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string error =
      bounded_error(fifo, [&] { return encode::save_image(frames[0], "pipe.gif", hud).error(); });
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "something was written to the FIFO";
  ::close(reader);
  EXPECT_EQ(error, "Failed to save image pipe.gif: the path names a FIFO, device or socket, not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"pipe.gif"}));
}

// Points standard output or standard error at a file while it lives, as `>>` would.
class StandardStreamToFile {
 public:
  StandardStreamToFile(int stream, const std::string& file) : stream_(stream) {
    std::fflush(nullptr);
    saved_ = ::dup(stream);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ::dup2(fd, stream);
    ::close(fd);
  }
  ~StandardStreamToFile() {
    std::fflush(nullptr);
    ::dup2(saved_, stream_);
    ::close(saved_);
  }

 private:
  int stream_;
  int saved_ = -1;
};

// A target that is the file the process's own standard output or error goes to (through a
// link such as /dev/stdout, or by its name) is written into, after what it already holds,
// instead of being replaced.
TEST(OutputFileStandardStreams, TheRedirectedFileKeepsItsContentAndGainsTheOutput) {
  const testing::TempDir temp;
  const std::string log = temp.path() + "/log.png";
  fs::create_symlink("/dev/stdout", temp.path() + "/so.png");
  fs::create_symlink("/dev/stderr", temp.path() + "/se.png");
  const auto frame = source::synthesize_snapshot_frame();
  struct Case {
    const char* what;
    int stream;
    std::string path;
  } cases[] = {
      {"link to standard output", STDOUT_FILENO, temp.path() + "/so.png"},
      {"link to standard error", STDERR_FILENO, temp.path() + "/se.png"},
      {"the file's own name", STDOUT_FILENO, log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string earlier = std::string("earlier log lines of ") + c.what + "\n";
    std::ofstream(log, std::ios::binary) << earlier;
    base::Outcome<std::uint64_t> saved = base::unexpected("not run");
    {
      const StandardStreamToFile redirect(c.stream, log);
      saved = encode::save_image(frame, c.path);
    }
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const std::string content = testing::read_file(log);
    ASSERT_GT(content.size(), earlier.size());
    EXPECT_EQ(content.substr(0, earlier.size()), earlier);
    EXPECT_EQ(content.substr(earlier.size(), 4), "\x89PNG");
    EXPECT_EQ(saved.value(), content.size() - earlier.size());
    EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"log.png", "so.png", "se.png"}));
  }
}

// A muxer that rewrites what it wrote gets a stream of its own to do it in; standard output
// then receives the finished bytes once, at its current end.
TEST(OutputFileStandardStreams, ReadableOutputIsFinishedBeforeItJoinsStandardOutput) {
  const testing::TempDir temp;
  const std::string log = temp.path() + "/log.bin";
  std::ofstream(log, std::ios::binary) << "before\n";
  OutputOptions readable;
  readable.readable = true;
  OutputFile out;
  bool committed = false;
  {
    const StandardStreamToFile redirect(STDOUT_FILENO, log);
    ASSERT_TRUE(out.open("/dev/stdout", readable)) << out.error();
    std::FILE* f = out.stream();
    std::fputs("header? body", f);
    std::fseek(f, 0, SEEK_SET);
    std::fputs("HEADER!", f);
    committed = out.commit();
  }
  ASSERT_TRUE(committed) << out.error();
  EXPECT_EQ(testing::read_file(log), "before\nHEADER! body");
  EXPECT_EQ(out.committed_size(), 12u);
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"log.bin"}));
}

// Writing aside: the unnamed file where the kernel can make one (nothing at all in the folder
// until commit, so even SIGKILL leaves nothing) and the hidden named one where it cannot; both
// keep the old file and its mode until commit.
TEST(OutputFileTemporary, NothingButTheOldFileIsSeenUntilCommit) {
  struct Reset {
    ~Reset() { force_named_temporary(false); }
  } reset;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    force_named_temporary(named);
    const testing::TempDir temp;
    const std::string out = temp.file("out.bin");
    std::ofstream(out, std::ios::binary) << "old";
    ::chmod(out.c_str(), 0640);
    for (const std::string& path : {out, temp.file("fresh.bin")}) {
      const bool existed = fs::exists(path);
      OutputFile file;
      ASSERT_TRUE(file.open(path)) << file.error();
      ASSERT_EQ(std::fputs("new content", file.stream()), 1);
      ASSERT_EQ(std::fflush(file.stream()), 0);
      const auto during = names_in(temp.path());
      std::size_t hidden = 0;
      for (const auto& n : during) hidden += n.front() == '.';
      EXPECT_EQ(hidden, named ? 1u : 0u) << path;
      EXPECT_EQ(during.count("fresh.bin"), 0u) << "the new file appears only once complete";
      if (existed) {
        EXPECT_EQ(testing::read_file(out), "old");
      }
      ASSERT_TRUE(file.commit()) << file.error();
      EXPECT_EQ(testing::read_file(path), "new content");
      EXPECT_EQ(file.committed_size(), 11u);
    }
    EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"out.bin", "fresh.bin"}));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
  }
}

TEST(OutputFileTemporary, AProcessKilledMidWriteLeavesNothingBehind) {
  const testing::TempDir temp;
  std::ofstream(temp.file("out.bin"), std::ios::binary) << "old";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    OutputFile file;
    if (!file.open(temp.file("out.bin")) || std::fputs("partial", file.stream()) < 0 || std::fflush(file.stream()) != 0)
      _exit(1);
    (void)!::write(ready[1], "w", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool wrote = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(wrote) << "the child could not open the file";
  EXPECT_EQ(names_in(temp.path()), (std::set<std::string>{"out.bin"}));
  EXPECT_EQ(testing::read_file(temp.file("out.bin")), "old");
}

// Links planted in a shared sticky folder such as /tmp: followed only when they belong to this
// user or the folder's owner, the rule the kernel keeps for the links it follows itself.
TEST(OutputFileLinks, InASharedStickyFolderOnlyTrustedLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to other users";
  const testing::TempDir temp;
  const std::string safe = temp.file("safe");
  fs::create_directory(safe);
  constexpr uid_t kStranger = 4242, kFolderOwner = 4343;
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool through_folder_link;  // the link names the folder on the way, not the file
    bool followed;
  } cases[] = {
      {"another user's link", 01777, 0, kStranger, false, false},
      {"another user's link to a folder", 01777, 0, kStranger, true, false},
      {"the folder owner's link", 01777, kFolderOwner, kFolderOwner, false, true},
      {"my own link", 01777, kFolderOwner, 0, false, true},
      {"a folder that is not sticky", 0777, 0, kStranger, false, true},
      {"a sticky folder only its owner writes to", 01755, 0, kStranger, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = temp.file("shared" + std::to_string(++n));
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    std::ofstream(safe + "/victim.txt") << "precious";
    const std::string link = shared + (c.through_folder_link ? "/dir" : "/out.bin");
    fs::create_symlink(c.through_folder_link ? safe : safe + "/victim.txt", link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, static_cast<gid_t>(-1)), 0);
    const std::string path = c.through_folder_link ? link + "/victim.txt" : link;
    OutputFile file;
    const bool opened = file.open(path);
    if (opened) {
      std::fputs("GIF89a", file.stream());
      EXPECT_TRUE(file.commit()) << file.error();
    }
    EXPECT_EQ(opened, c.followed) << file.error();
    EXPECT_EQ(testing::read_file(safe + "/victim.txt"), c.followed ? "GIF89a" : "precious");
    EXPECT_TRUE(fs::is_symlink(link));
    if (!c.followed) {
      EXPECT_EQ(file.error(), "the path goes through the symbolic link " + link +
                                  ", which another user owns in the shared folder " + shared +
                                  "; such links are not followed");
    }
  }
}

// A link that leads nowhere would let whoever made it choose where the file is created, in any
// folder: refused, and nothing is made.
TEST(OutputFileLinks, NoFileIsCreatedThroughADanglingLink) {
  const testing::TempDir temp;
  fs::create_directory(temp.file("real"));
  fs::create_symlink(temp.file("real/new.bin"), temp.file("absolute.bin"));
  fs::create_symlink("real/new.bin", temp.file("relative.bin"));
  fs::create_symlink("relative.bin", temp.file("chain.bin"));
  fs::create_symlink("real", temp.file("dir"));
  struct Case {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {temp.file("absolute.bin"), "the path is a symbolic link to " + temp.file("real/new.bin") +
                                      ", which does not exist; no file is created through a link"},
      {temp.file("relative.bin"), "the path is a symbolic link to " + temp.file("real/new.bin") +
                                      ", which does not exist; no file is created through a link"},
      {temp.file("chain.bin"), "the path is a symbolic link to " + temp.file("real/new.bin") +
                                   ", which does not exist; no file is created through a link"},
      {temp.file("dir/missing/new.bin"), "No such file or directory"},
      // A link to an existing folder is only the way there.
      {temp.file("dir/made.bin"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OutputFile file;
    const bool opened = file.open(c.path);
    EXPECT_EQ(opened, c.error.empty()) << file.error();
    if (opened) {
      EXPECT_TRUE(file.commit()) << file.error();
    } else {
      EXPECT_EQ(file.error(), c.error);
    }
  }
  EXPECT_EQ(names_in(temp.file("real")), (std::set<std::string>{"made.bin"}));
}

// A folder replaced whole: by one exchange, or by two renames where the file system has no
// exchange; either way the new folder takes the old one's place and mode, and the old one is
// handed back to be removed. A failure leaves both where they were.
TEST(ReplaceFolder, TheNewFolderTakesThePlaceAndTheOldOneIsHandedBack) {
  struct Reset {
    ~Reset() { force_two_renames(false); }
  } reset;
  for (const bool two_renames : {false, true}) {
    SCOPED_TRACE(two_renames ? "two renames" : "exchange");
    force_two_renames(two_renames);
    const testing::TempDir temp;
    fs::create_directory(temp.file("out"));
    std::ofstream(temp.file("out/old.txt")) << "old";
    ::chmod(temp.file("out").c_str(), 0710);
    fs::create_directory(temp.file(".new"));
    std::ofstream(temp.file(".new/new.txt")) << "new";
    const auto old = replace_folder(temp.file(".new"), temp.file("out"));
    ASSERT_TRUE(old.has_value()) << old.error();
    EXPECT_EQ(names_in(temp.file("out")), std::set<std::string>{"new.txt"});
    EXPECT_EQ(fs::status(temp.file("out")).permissions(), fs::perms(0710));
    EXPECT_EQ(names_in(old.value()), std::set<std::string>{"old.txt"});
    EXPECT_EQ(fs::path(old.value()).parent_path(), fs::path(temp.path()));

    const auto missing = replace_folder(temp.file(".newer"), temp.file("out"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_EQ(names_in(temp.file("out")), std::set<std::string>{"new.txt"});
  }
}

}  // namespace
}  // namespace velmora::platform
