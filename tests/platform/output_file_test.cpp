#include "platform/output_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "capture/synthesis.hpp"
#include "encode/image_writer.hpp"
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
  const auto frames = std::vector<base::RgbaFrame>{capture::synthesize_snapshot_frame()};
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
  const auto frame = capture::synthesize_snapshot_frame();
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

}  // namespace
}  // namespace velmora::platform
