#include "updater/metadata.hpp"

#include <utility>

namespace velmora::updater {

base::Outcome<UpdateMetadata> UpdateMetadata::from_json(const json::Value& v) {
  if (!v.is_object()) return base::unexpected("the update offer must be a JSON object");
  UpdateMetadata m;
  auto required = [&](const char* name, std::string& into) -> std::optional<std::string> {
    auto it = v.find(name);
    if (it == v.end()) return std::string("missing field `") + name + "`";
    if (!it->is_string()) return std::string("invalid type for `") + name + "`: expected a string";
    into = it->get<std::string>();
    return std::nullopt;
  };
  for (auto [name, into] : {std::pair{"version_available", &m.version_available},
                            std::pair{"download_url", &m.download_url}, std::pair{"sha256", &m.sha256}})
    if (auto err = required(name, *into)) return base::unexpected(*err);
  if (auto it = v.find("mandatory"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::unexpected("invalid type for `mandatory`: expected a boolean");
    m.mandatory = it->get<bool>();
  }
  if (auto it = v.find("signature_hex"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return base::unexpected("invalid type for `signature_hex`: expected a string");
    m.signature_hex = it->get<std::string>();
  }
  return m;
}

}  // namespace velmora::updater
