#include "platform/folder_swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::platform {
namespace {

bool g_two_renames = false;

std::string os_text(int err) { return std::generic_category().message(err); }

int exchange(const std::string& a, const std::string& b) {
  if (g_two_renames) return ENOSYS;
#if defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

}  // namespace

void force_two_renames(bool on) { g_two_renames = on; }

bool folder_can_be_replaced(const std::string& folder) {
  struct stat self {}, parent {}, cwd {};
  if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((folder + "/..").c_str(), &parent) != 0) return false;
  if (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino) return false;
  return !(::stat(".", &cwd) == 0 && cwd.st_dev == self.st_dev && cwd.st_ino == self.st_ino);
}

base::Outcome<std::string> replace_folder(const std::string& replacement, const std::string& target) {
  struct stat old {}, made {};
  if (::stat(target.c_str(), &old) != 0) return base::unexpected(os_text(errno));
  if (::stat(replacement.c_str(), &made) != 0) return base::unexpected(os_text(errno));
  if (made.st_uid != old.st_uid || made.st_gid != old.st_gid)
    if (::chown(replacement.c_str(), old.st_uid, old.st_gid) != 0) {
      // Only possible with the privilege; without it the folder is the writer's.
    }
  if (::chmod(replacement.c_str(), old.st_mode & 07777) != 0) return base::unexpected(os_text(errno));

  const int err = exchange(replacement, target);
  if (err == 0) return replacement;  // the old folder has the replacement's name now
  // Kernels and file systems without the exchange say so with these; anything else is a real
  // refusal that two renames would meet as well.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return base::unexpected(os_text(err));
  std::string aside = replacement + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) return base::unexpected(os_text(errno));
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    const int second = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return base::unexpected(os_text(second));
  }
  return aside;
}

}  // namespace velmora::platform
