// Update offers on arbitrary bytes: reading and then decoding an offer never throws past the
// reader's ParseFailure, and an accepted offer holds exactly the offer's members.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "updater/metadata.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value v;
  try {
    v = json::parse(fuzz::as_text(data, size));
  } catch (const json::ParseFailure&) {
    return 0;
  }
  try {
    const auto offer = updater::UpdateMetadata::from_json(v);
    if (!offer.has_value()) {
      FUZZ_CHECK(!offer.error().empty(), json::to_compact(v));
      return 0;
    }
    const auto& m = offer.value();
    const std::string text = json::to_compact(v);
    FUZZ_CHECK(v.is_object(), text);
    FUZZ_CHECK(v.at("version_available") == m.version_available, text);
    FUZZ_CHECK(v.at("download_url") == m.download_url, text);
    FUZZ_CHECK(v.at("sha256") == m.sha256, text);
    const auto mandatory = v.find("mandatory");
    FUZZ_CHECK(m.mandatory == (mandatory != v.end() && *mandatory == true), text);
    const auto signature = v.find("signature_hex");
    if (signature == v.end() || signature->is_null()) FUZZ_CHECK(!m.signature_hex, text);
    else FUZZ_CHECK(m.signature_hex && *signature == *m.signature_hex, text);
  } catch (const std::exception& e) {
    fuzz::report(__FILE__, __LINE__, "from_json does not throw", e.what());
  }
  return 0;
}
