#pragma once
// Replacing a whole folder by another one, as an output made of many files (a frames folder) is
// replaced: the new one is built beside the old one and then takes its place in one step.
#include <string>

#include "base/outcome.hpp"

namespace velmora::platform {

// Whether `folder` can be replaced by renaming another folder into its place: not the root of
// a file system or a mount point (neither can be renamed), and not the working directory,
// which would stay behind in the old folder and vanish with it.
bool folder_can_be_replaced(const std::string& folder);

// Puts the folder `replacement` in the place of the existing folder `target` (both in the same
// parent), after giving it the target's mode and, where the process may, its owner. Where the
// file system can exchange two names at once (renameat2 with RENAME_EXCHANGE) there is no moment
// without a folder at `target`; elsewhere the old folder is first renamed aside, and moved back
// if the second rename fails. Answers where the old folder now is, for the caller to remove; on
// failure the reason, with both folders where they were.
base::Outcome<std::string> replace_folder(const std::string& replacement, const std::string& target);

// Test hook: replace by two renames even where the exchange works, so that the fallback can be
// exercised on any file system. Not thread-safe: tests only.
void force_two_renames(bool on);

}  // namespace velmora::platform
