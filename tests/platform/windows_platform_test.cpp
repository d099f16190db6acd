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
#include "platform/limits.hpp"
#include "platform/output_file.hpp"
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

TEST(WindowsLimits, DescriptorLimitIsLargeEnoughForTheHud) { EXPECT_GE(raise_descriptor_limit(), 1u << 16); }

}  // namespace
}  // namespace velmora::platform
