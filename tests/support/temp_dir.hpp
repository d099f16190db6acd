#pragma once
// A fresh, empty directory for one test, removed with everything in it when the test is done.
#include <set>
#include <string>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names directly in `dir` (not those in its subfolders), to check what a command left behind.
std::set<std::string> names_in(const std::string& dir);

}  // namespace velmora::testing
