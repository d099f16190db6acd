#pragma once
#include <string_view>

namespace velmora::updater {

// The publisher's Ed25519 public key (64 hex digits) this build verifies updates with.
std::string_view built_in_update_key();

}  // namespace velmora::updater
