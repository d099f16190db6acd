// `velmora record --audio` against a private Xvfb and a private PulseAudio server: the sound of
// the default source reaches the output and the kept capture, and without a server the
// recording goes on silent after a warning.
#ifdef VELMORA_HAVE_X11
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/sound_probe.hpp"
#include "platform/xvfb_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using media::testing::decoded_sound;
using media::testing::probe_lengths;

#define START_XVFB(server, ...)                                          \
  if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed"; \
  XvfbServer server{__VA_ARGS__};                                        \
  ASSERT_TRUE(server.running()) << server.failure()

// A PulseAudio server of the test's own, on a socket in `dir`: a null sink with a 440 Hz sine
// playing into it, whose monitor is the default source. `timeout` ends it should the test
// never get to.
class PulseServer {
 public:
  static bool available() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

  explicit PulseServer(const std::string& dir) : socket_(dir + "/pulse.socket") {
    const std::string config = dir + "/server.pa";
    std::ofstream(config) << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                          << "load-module module-null-sink sink_name=speakers rate=48000\n"
                          << "load-module module-sine sink=speakers frequency=440\n"
                          << "set-default-source speakers.monitor\n";
    const std::string log = dir + "/pulse.log";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", dir.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      std::FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) dup2(fileno(out), 2);
      execlp("timeout", "timeout", "120", "pulseaudio", "-n", "-F", config.c_str(), "--daemonize=no",
             "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(socket_)) failure_ = "no socket after 15 s: " + read_file(log);
  }
  ~PulseServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  std::string address() const { return "unix:" + socket_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  std::string failure_;
};

// The loudness of samples [from, to) of `sound`, as its RMS on the 16-bit scale.
double rms(const std::vector<std::int16_t>& sound, std::size_t from, std::size_t to) {
  double sum = 0;
  to = std::min(to, sound.size());
  if (from >= to) return 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(sound[i]) * sound[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(RecordSound, TheDefaultSourceReachesTheOutputAndTheKeptCapture) {
  if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
  START_XVFB(server, "320x240x24");
  TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
  RunOptions options;
  options.working_dir = dir.path();
  options.timeout = 120s;
  options.env = {{"PULSE_SERVER", pulse.address()}, {"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}};
  const auto r = run_velmora(
      {"record", "--display", server.display(), "--seconds", "4", "--audio", "-o", "out.webm", "--keep-raw", "raw"},
      options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

  const auto lengths = probe_lengths(dir.file("out.webm"));
  ASSERT_EQ(lengths.audio_tracks, 1);
  ASSERT_TRUE(lengths.video && lengths.audio);
  EXPECT_NEAR(*lengths.audio, *lengths.video, 0.05);
  // The sine, loud in the last second: a fresh server takes its time (a second or two on a busy
  // machine) before its null sink gives any sound, and the recording is silent until then.
  const auto sound = decoded_sound(dir.file("out.webm"));
  ASSERT_GT(sound.size(), 4u * 48000 - 4800);
  EXPECT_GT(rms(sound, sound.size() - 48000, sound.size() - 4800), 1000.0);

  // The kept capture holds the sound beside the frames, and renders with it through a cut.
  ASSERT_TRUE(fs::exists(dir.file("raw/capture.wav")));
  const auto again = run_velmora({"render", "raw/capture.mkv", "--audio-file", "raw/capture.wav", "--cut", "0.5..1",
                                  "--aspect", "1:1", "-o", "again.mp4"},
                                 options);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const auto edited = probe_lengths(dir.file("again.mp4"));
  ASSERT_EQ(edited.audio_tracks, 1);
  ASSERT_TRUE(edited.video && edited.audio);
  EXPECT_NEAR(*edited.video, *lengths.video - 0.5, 0.05);
  const auto edited_sound = decoded_sound(dir.file("again.mp4"));
  ASSERT_GT(edited_sound.size(), 48000u);
  EXPECT_GT(rms(edited_sound, edited_sound.size() - 48000, edited_sound.size() - 4800), 1000.0);
  EXPECT_NEAR(*edited.audio, *edited.video, 0.05);
  // Without --audio-file the capture has no sound of its own.
  const auto mute = run_velmora({"render", "raw/capture.mkv", "--aspect", "1:1", "-o", "mute.mp4"}, options);
  ASSERT_EQ(mute.exit_code, 0) << mute.err;
  EXPECT_EQ(probe_lengths(dir.file("mute.mp4")).audio_tracks, 0);
}

TEST(RecordSound, AFailedRenderKeepsTheSoundBesideTheCapture) {
  if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
  START_XVFB(server, "320x240x24");
  TempDir pulse_dir;
  PulseServer pulse(pulse_dir.path());
  ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
  TempDir dir;
  // The output is a FIFO whose reader goes once the capture has begun: the render fails. A
  // timeline edit renders after the capture, which is then whole whenever the render fails (one
  // made while recording may fail only at its end, and lose the capture: see the keys' test).
  ASSERT_EQ(::mkfifo(dir.file("out.webm").c_str(), 0600), 0);
  const int reader = ::open(dir.file("out.webm").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The child takes the test's environment.
  ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
  ChildProcess child(
      {"record", "--display", server.display(), "--seconds", "2", "--audio", "-o", "out.webm", "--click-offset", "1"},
      dir.path(), false, dir.file("err.txt"));
  ::unsetenv("PULSE_SERVER");
  std::optional<std::string> line;
  for (int i = 0; i < 200 && !line; ++i) {
    line = child.read_line(100ms);
    if (line && line->rfind("[+] Recording X display ", 0) != 0) line.reset();
  }
  ASSERT_TRUE(line) << "no start line";
  ::close(reader);
  const auto done = child.wait_for_exit(60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1);
  const std::string err = read_file(dir.file("err.txt"));
  // Beside the capture's other tracks, and in the command as the last of them.
  EXPECT_NE(err.find("The capture is kept in out.capture.mkv (its clicks in out.clicks.json)"), std::string::npos)
      << err;
  EXPECT_NE(err.find(" (its sound in out.capture.wav): render it with `velmora render out.capture.mkv "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" --audio-file out.capture.wav --click-offset=1 -o out.webm`"), std::string::npos) << err;
  const auto left = names_in(dir.path());
  EXPECT_EQ(left.count("out.capture.wav"), 1u) << ::testing::PrintToString(left);
  EXPECT_EQ(left.count("out.capture.mkv"), 1u) << ::testing::PrintToString(left);
  // No hidden sound file stays behind.
  for (const auto& name : left) EXPECT_NE(name.front(), '.') << name;
  RunOptions options;
  options.working_dir = dir.path();
  options.timeout = 120s;
  const auto again = run_velmora({"render", "out.capture.mkv", "--clicks", "out.clicks.json", "--audio-file",
                                  "out.capture.wav", "--aspect", "1:1", "-o", "again.mp4"},
                                 options);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(probe_lengths(dir.file("again.mp4")).audio_tracks, 1);
}

TEST(RecordSound, WithoutASoundServerItWarnsAndRecordsSilently) {
  START_XVFB(server, "320x240x24");
  TempDir dir;
  RunOptions options;
  options.working_dir = dir.path();
  options.timeout = 120s;
  options.env = {{"PULSE_SERVER", "unix:" + dir.file("nobody.socket")}, {"HOME", dir.path()},
                 {"XDG_RUNTIME_DIR", dir.path()}};
  const auto r = run_velmora(
      {"record", "--display", server.display(), "--seconds", "1", "--audio", "-o", "out.mp4", "--keep-raw", "raw"},
      options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: Cannot record sound: no sound server answers: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; recording without sound\n"), std::string::npos) << r.err;
  const auto lengths = probe_lengths(dir.file("out.mp4"));
  EXPECT_TRUE(lengths.video.has_value());
  EXPECT_EQ(lengths.audio_tracks, 0);
  EXPECT_TRUE(fs::exists(dir.file("raw/capture.mkv")));
  EXPECT_FALSE(fs::exists(dir.file("raw/capture.wav")));
}

TEST(RecordSound, AGifOutputRecordsNoSoundUnlessTheCaptureIsKept) {
  if (!PulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
  START_XVFB(server, "320x240x24");
  TempDir pulse_dir;
  PulseServer pulse(pulse_dir.path());
  ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
  TempDir dir;
  RunOptions options;
  options.working_dir = dir.path();
  options.timeout = 120s;
  options.env = {{"PULSE_SERVER", pulse.address()}, {"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}};
  const auto plain = run_velmora({"record", "--display", server.display(), "--seconds", "1", "--audio", "-o", "a.gif"},
                                 options);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.err.find("Warning: --audio: a.gif gets no sound (only MP4 and WebM have a sound track); recording "
                           "without sound (--keep-raw would keep it)\n"),
            std::string::npos)
      << plain.err;
  // Nothing beside the output: no sound file was started.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.gif"}));
  const auto kept = run_velmora(
      {"record", "--display", server.display(), "--seconds", "1", "--audio", "-o", "b.gif", "--keep-raw", "raw"},
      options);
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.err.find("Warning"), std::string::npos) << kept.err;
  EXPECT_TRUE(fs::exists(dir.file("raw/capture.wav")));
}

}  // namespace
}  // namespace velmora::testing
#endif
