#pragma once
#include <string_view>

namespace velmora::updater {

// Dotted-number comparison: leading white space and lower-case v's are ignored, pieces that
// are not plain unsigned numbers are skipped, missing pieces count as 0.
bool is_newer_version(std::string_view offered, std::string_view running);

// Whether a download address may be fetched: https, or plain http to a loopback host.
bool is_allowed_download_url(std::string_view url);

}  // namespace velmora::updater
