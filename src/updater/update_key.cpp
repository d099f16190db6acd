#include "updater/update_key.hpp"

// The key comes from the build configuration. It is compiled here only, in a target of its
// own, so that changing it rebuilds this one file.
namespace velmora::updater {

std::string_view built_in_update_key() { return VELMORA_UPDATE_PUBLIC_KEY; }

}  // namespace velmora::updater
