// The Windows platform layer under its own contracts (the POSIX one has its tests beside it;
// these run under Wine in the Windows tree).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/file_lock.hpp"
#include "platform/file_stream.hpp"
#include "platform/folder_swap.hpp"
#include "platform/input_file.hpp"
#include "platform/limits.hpp"
#include "platform/output_file.hpp"
#include "platform/output_probe.hpp"
#include "platform/platform.hpp"
#include "platform/shared_library.hpp"
#include "support/process.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class WindowsOutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name), std::ios::binary) << text; }
  std::string dir_;
};

TEST_F(WindowsOutputFileTest, WrittenAsideAndMovedIntoPlaceOnlyOnCommit) {
  write("out.gif", "old");
  {
    OutputFile out;
    ASSERT_TRUE(out.open(path("out.gif"))) << out.error();
    std::fputs("new\ncontent", out.stream());
    std::fflush(out.stream());
    // The target keeps the old bytes while a temporary file beside it takes the new ones.
    EXPECT_EQ(read_file(path("out.gif")), "old");
    ASSERT_EQ(names().size(), 2u);
    ASSERT_TRUE(out.commit()) << out.error();
    EXPECT_EQ(out.committed_size(), 11u);
  }
  // Binary: no CR added before the line feed.
  EXPECT_EQ(read_file(path("out.gif")), "new\ncontent");
  EXPECT_EQ(names(), std::vector<std::string>{"out.gif"});
}

TEST_F(WindowsOutputFileTest, AbandonedFileLeavesTheOldOneAndNoTemporary) {
  write("keep.png", "previous");
  {
    OutputFile out;
    ASSERT_TRUE(out.open(path("keep.png")));
    std::fputs("half", out.stream());
  }  // never committed
  EXPECT_EQ(read_file(path("keep.png")), "previous");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.png"});
  {
    OutputFile out;
    ASSERT_TRUE(out.open(path("fresh.png")));
    out.abort();
  }
  EXPECT_EQ(names(), std::vector<std::string>{"keep.png"});
}

TEST_F(WindowsOutputFileTest, ReadableStreamReadsBackWhatItWrote) {
  OutputFile out;
  OutputOptions options;
  options.readable = true;
  ASSERT_TRUE(out.open(path("video.mp4"), options));
  std::fputs("header", out.stream());
  ASSERT_EQ(seek_stream(out.stream(), 0, SEEK_SET), 0);
  char back[7] = {};
  ASSERT_EQ(std::fread(back, 1, 6, out.stream()), 6u);
  EXPECT_STREQ(back, "header");
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(read_file(path("video.mp4")), "header");
}

TEST_F(WindowsOutputFileTest, DeviceIsWrittenDirectly) {
  OutputFile out;
  ASSERT_TRUE(out.open("NUL")) << out.error();
  std::fputs("discarded", out.stream());
  ASSERT_TRUE(out.commit()) << out.error();
  EXPECT_EQ(out.committed_size(), 0u);
}

TEST_F(WindowsOutputFileTest, MissingFolderAndDirectoryTargetFailWithoutCreatingAnything) {
  OutputFile out;
  EXPECT_FALSE(out.open(path("no-such-folder/out.gif")));
  EXPECT_FALSE(out.error().empty());
  fs::create_directory(path("folder"));
  EXPECT_FALSE(out.open(path("folder")));
  EXPECT_EQ(names(), std::vector<std::string>{"folder"});
}

TEST_F(WindowsOutputFileTest, ConfinedPathsStayBeneathTheirFolder) {
  fs::create_directory(path("sub"));
  write("other.txt", "x");
  struct Case {
    const char* path;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"sub/inside.gif", nullptr},
      {"sub\\inside2.gif", nullptr},
      {"./top.gif", nullptr},
      {"../escape.gif", "the path leads outside the directory it must stay in"},
      {"sub/../../escape.gif", "the path leads outside the directory it must stay in"},
      {"/rooted.gif", "the path leads outside the directory it must stay in"},
      {"\\rooted.gif", "the path leads outside the directory it must stay in"},
      {"C:/Windows/out.gif", "the path leads outside the directory it must stay in"},
      {"other.txt:stream", "the path leads outside the directory it must stay in"},
      {"NUL", "the path names a FIFO, device or socket, not a regular file"},
      {"sub/COM1", "the path names a FIFO, device or socket, not a regular file"},
  };
  OutputOptions options;
  options.beneath = fs::path(dir_);
  for (const auto& c : cases) {
    OutputFile out;
    const bool opened = out.open(c.path, options);
    if (!c.reason) {
      ASSERT_TRUE(opened) << c.path << ": " << out.error();
      EXPECT_TRUE(out.commit()) << c.path;
    } else {
      EXPECT_FALSE(opened) << c.path;
      EXPECT_EQ(out.error(), c.reason) << c.path;
    }
  }
  EXPECT_TRUE(fs::exists(path("sub/inside.gif")));
  EXPECT_TRUE(fs::exists(path("sub/inside2.gif")));
  EXPECT_TRUE(fs::exists(path("top.gif")));
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape.gif"));
}

TEST(WindowsFileLock, ExclusiveWhileHeldAndGoneOnRelease) {
  const std::string dir = testing::make_temp_dir();
  const fs::path file = fs::path(dir) / "velmora.exe.update.lock";
  {
    LockAttempt first = try_lock_file(file);
    ASSERT_EQ(first.status, LockAttempt::Status::Locked) << first.error.message();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(try_lock_file(file).status, LockAttempt::Status::Busy);
    FileLock moved = std::move(first.lock);
    EXPECT_FALSE(first.lock.held());
    EXPECT_EQ(try_lock_file(file).status, LockAttempt::Status::Busy);
    moved.release();
    EXPECT_FALSE(fs::exists(file));
    LockAttempt again = try_lock_file(file);
    EXPECT_EQ(again.status, LockAttempt::Status::Locked);
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(try_lock_file(fs::path(dir) / "missing" / "x.lock").status, LockAttempt::Status::Failed);
  fs::remove_all(dir);
}

TEST(WindowsSharedLibrary, LoadsSystemLibrariesAndNamesWhatIsMissing) {
  SharedLibrary kernel;
  ASSERT_TRUE(kernel.open("kernel32.dll")) << kernel.error();
  EXPECT_NE(kernel.symbol("GetTickCount64"), nullptr);
  EXPECT_EQ(kernel.symbol("velmora_no_such_function"), nullptr);
  EXPECT_EQ(kernel.error().rfind("velmora_no_such_function: ", 0), 0u) << kernel.error();

  SharedLibrary missing;
  EXPECT_FALSE(missing.open("avformat-999.dll"));
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.error().rfind("avformat-999.dll: ", 0), 0u) << missing.error();
  EXPECT_EQ(missing.symbol("x"), nullptr);
  EXPECT_EQ(missing.error(), "the library is not loaded");
}

TEST(WindowsSharedLibrary, FindsALibraryInAFolderOnPath) {
  // A copy of a system DLL under a name nothing else has, in a folder only PATH names.
  const std::string dir = testing::make_temp_dir();
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  fs::copy_file(fs::path(system) / "version.dll", fs::path(dir) / "velmora-path-probe-1.dll");
  SharedLibrary before;
  EXPECT_FALSE(before.open("velmora-path-probe-1.dll"));
  const std::wstring old_path = _wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"";
  ::SetEnvironmentVariableW(L"PATH", (L"relative-folder;" + fs::path(dir).wstring() + L";" + old_path).c_str());
  SharedLibrary found;
  EXPECT_TRUE(found.open("velmora-path-probe-1.dll")) << found.error();
  EXPECT_NE(found.symbol("GetFileVersionInfoSizeW"), nullptr);
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
  found.close();
  fs::remove_all(dir);
}

TEST(WindowsSystemPlatform, ExecutableFilesAndRenames) {
  SystemPlatform os;
  const auto exe = os.executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "velmora_windows_tests.exe");
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(os.process_id(), ::GetCurrentProcessId());

  const fs::path dir = testing::make_temp_dir();
  std::ofstream(dir / "a", std::ios::binary) << "12345";
  std::ofstream(dir / "b", std::ios::binary) << "x";
  EXPECT_EQ(os.file_size(dir / "a"), 5u);
  EXPECT_FALSE(os.file_size(dir / "none").has_value());
  EXPECT_FALSE(os.copy_permissions(dir / "a", dir / "b"));
  EXPECT_TRUE(os.copy_permissions(dir / "none", dir / "b"));
  // Replaces an existing target, as the update's swap needs.
  EXPECT_FALSE(os.rename_file(dir / "a", dir / "b"));
  EXPECT_EQ(read_file((dir / "b").string()), "12345");
  EXPECT_TRUE(os.rename_file(dir / "a", dir / "c"));
  EXPECT_FALSE(os.remove_file(dir / "b"));
  EXPECT_TRUE(os.remove_file(dir / "b"));
  fs::remove_all(dir);
}

TEST(WindowsFileStream, SeeksFilesAndRefusesPipes) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  std::FILE* pipe = ::_fdopen(::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY), "wb");
  ASSERT_NE(pipe, nullptr);
  errno = 0;
  EXPECT_EQ(seek_stream(pipe, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  std::fclose(pipe);
  ::CloseHandle(read_end);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("0123456789", file);
  EXPECT_EQ(seek_stream(file, 3, SEEK_SET), 3);
  EXPECT_EQ(seek_stream(file, -2, SEEK_END), 8);
  std::fclose(file);
}

TEST_F(WindowsOutputFileTest, ProbeNamesFaultsWithThePathAsGiven) {
  fs::create_directory(path("folder"));
  write("file", "x");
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
  };
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  for (const auto& c : cases) {
    const auto probe = probe_output(c.path, c.folder);
    EXPECT_EQ(probe.has_value() ? std::string() : probe.error(), c.error) << c.path;
  }
  EXPECT_TRUE(folder_takes_files("folder"));
  EXPECT_FALSE(folder_takes_files("file"));
  EXPECT_FALSE(folder_takes_files("gone"));
  fs::current_path(was);
  EXPECT_EQ(names(), (std::vector<std::string>{"file", "folder"}));
}

TEST_F(WindowsOutputFileTest, OverlapOfOutputAndInput) {
  fs::create_directories(path("frames/sub"));
  write("frames/a.png", "x");
  write("clip.mp4", "x");
  struct Case {
    std::string output, input;
    Overlap expected;
  } cases[] = {
      {"clip.mp4", "clip.mp4", Overlap::SameFile},
      {"./CLIP.MP4", "clip.mp4", Overlap::SameFile},  // names are compared as the file system does
      {"frames", "frames", Overlap::SameFile},
      {"frames/out.gif", "frames", Overlap::InsideInput},
      {"frames/sub/new/", "frames", Overlap::InsideInput},
      {".", "frames", Overlap::HoldsInput},
      {"out.gif", "clip.mp4", Overlap::None},
      {"out.gif", "frames", Overlap::None},
      {"out.gif", "missing.mp4", Overlap::None},
  };
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  for (const auto& c : cases)
    EXPECT_EQ(output_overlap(c.output, c.input), c.expected) << c.output << " from " << c.input;
  const auto target = resolve_output_target("frames/new.gif");
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_FALSE(target.value().exists);
  EXPECT_TRUE(fs::equivalent(fs::path(target.value().path).parent_path(), fs::path(dir_) / "frames"));
  fs::current_path(was);
}

TEST_F(WindowsOutputFileTest, FolderIsReplacedWholeAndTheOldOneKeptAside) {
  fs::create_directory(path("out"));
  write("out/old.png", "old");
  fs::create_directory(path("out.new"));
  write("out.new/new.png", "new");
  EXPECT_TRUE(folder_can_be_replaced(path("out")));
  EXPECT_FALSE(folder_can_be_replaced(path("missing")));
  EXPECT_FALSE(folder_can_be_replaced("C:\\"));
  const auto aside = replace_folder(path("out.new"), path("out"));
  ASSERT_TRUE(aside.has_value()) << aside.error();
  EXPECT_EQ(read_file(path("out/new.png")), "new");
  EXPECT_EQ(read_file(aside.value() + "/old.png"), "old");
  EXPECT_FALSE(fs::exists(path("out.new")));
  EXPECT_FALSE(replace_folder(path("nothing"), path("out")).has_value());
  EXPECT_EQ(read_file(path("out/new.png")), "new");
}

TEST_F(WindowsOutputFileTest, InputFileReadsSeeksAndEndsOnCancel) {
  write("in.bin", "0123456789");
  InputFile in;
  ASSERT_EQ(in.open(path("in.bin")), 0);
  EXPECT_TRUE(in.seekable());
  EXPECT_EQ(in.size(), 10);
  char buffer[4] = {};
  EXPECT_EQ(in.read(buffer, 4, nullptr), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(in.seek(-2, SEEK_END), 8);
  EXPECT_EQ(in.read(buffer, 4, nullptr), 2);
  EXPECT_EQ(in.read(buffer, 4, nullptr), 0);
  EXPECT_EQ(in.open(path("missing.bin")), ENOENT);
  fs::create_directory(path("dir"));
  EXPECT_EQ(in.open(path("dir")), EISDIR);

  // A pipe nothing writes to waits until the cancel flag is set; a writer's end is the end.
  const std::string name = "\\\\.\\pipe\\velmora-input-" + std::to_string(::GetCurrentProcessId());
  const HANDLE server = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  InputFile piped;
  ASSERT_EQ(piped.open(name), 0);
  EXPECT_FALSE(piped.seekable());
  EXPECT_EQ(piped.seek(0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  std::atomic<bool> cancel{true};
  errno = 0;
  EXPECT_EQ(piped.read(buffer, 4, &cancel), -1);
  EXPECT_EQ(errno, ECANCELED);
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteFile(server, "ab", 2, &wrote, nullptr));
  cancel = false;
  EXPECT_EQ(piped.read(buffer, 4, &cancel), 2);
  ::CloseHandle(server);
  EXPECT_EQ(piped.read(buffer, 4, &cancel), 0);
}

TEST(WindowsFileStream, TruncatesAndStaysAtTheNewEnd) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("0123456789", file);
  ASSERT_TRUE(truncate_stream(file, 4));
  EXPECT_EQ(seek_stream(file, 0, SEEK_CUR), 4);
  std::fputs("x", file);
  std::rewind(file);
  char back[8] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, file), 5u);
  EXPECT_STREQ(back, "0123x");
  std::fclose(file);
}

TEST(WindowsLimits, DescriptorLimitIsLargeEnoughForTheHud) { EXPECT_GE(raise_descriptor_limit(), 1u << 16); }

}  // namespace
}  // namespace velmora::platform
