#pragma once
// A fresh, empty directory for one test, removed with everything in it when the test is done.
#include <functional>
#include <optional>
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

// A folder of inputs shared by every process of this test binary (ctest runs each test in a
// process of its own, and making the same videos again for each costs minutes on two cores).
// The first caller makes it with `make`, under a lock that side-by-side processes wait on; it
// stays in the build tree and is made again once the test binary has been rebuilt. nullopt
// when `make` returned false (its folder is then removed, so the next caller tries again).
std::optional<std::string> shared_inputs(const std::string& name,
                                         const std::function<bool(const std::string& dir)>& make);

// The names directly in `dir` (not those in its subfolders), to check what a command left behind.
std::set<std::string> names_in(const std::string& dir);

}  // namespace velmora::testing
