#pragma once
// The description of an offered build, as read from an update offer.
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "json/reader.hpp"

namespace velmora::updater {

struct UpdateMetadata {
  std::string version_available;
  std::string download_url;
  std::string sha256;
  bool mandatory = false;
  std::optional<std::string> signature_hex;

  // Required: version_available, download_url, sha256 (strings). Optional: mandatory
  // (boolean), signature_hex (string). Other members are ignored.
  static base::Outcome<UpdateMetadata> from_json(const json::Value& v);
};

}  // namespace velmora::updater
