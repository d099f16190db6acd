#include <pulse/error.h>
#include <pulse/simple.h>

#include <mutex>

#include "platform/shared_library.hpp"
#include "platform/sound_source.hpp"

namespace velmora::platform {
namespace {

// libpulse-simple's functions, and pa_strerror from libpulse, which it depends on.
struct PulseApi {
  decltype(&::pa_simple_new) simple_new = nullptr;
  decltype(&::pa_simple_free) simple_free = nullptr;
  decltype(&::pa_simple_read) simple_read = nullptr;
  decltype(&::pa_simple_get_latency) simple_get_latency = nullptr;
  decltype(&::pa_strerror) strerror = nullptr;
};

struct LoadedPulse {
  SharedLibrary library;
  PulseApi api;
  bool ok = false;
  std::string error;
};

constexpr const char* kLibrary = "libpulse-simple.so.0";

LoadedPulse& load() {
  static LoadedPulse& loaded = *new LoadedPulse;  // never unloaded: its threads may outlive a user
  static std::once_flag once;
  std::call_once(once, [] {
    auto failed = [](const std::string& reason) {
      loaded.error = std::string(kLibrary) + " cannot be loaded: " + reason;
    };
    if (!loaded.library.open(kLibrary)) return failed(loaded.library.error());
    auto resolve = [](auto& slot, const char* name) {
      void* address = loaded.library.symbol(name);
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
      return address != nullptr;
    };
    PulseApi& api = loaded.api;
    // dlsym on the library's handle also finds what its own dependencies (libpulse) export.
    if (!resolve(api.simple_new, "pa_simple_new") || !resolve(api.simple_free, "pa_simple_free") ||
        !resolve(api.simple_read, "pa_simple_read") || !resolve(api.simple_get_latency, "pa_simple_get_latency") ||
        !resolve(api.strerror, "pa_strerror"))
      return failed(loaded.library.error());
    loaded.ok = true;
  });
  return loaded;
}

class PulseSource final : public SoundSource {
 public:
  PulseSource(const PulseApi& api, pa_simple* stream) : api_(api), stream_(stream) {}
  ~PulseSource() override { api_.simple_free(stream_); }
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  base::Status read(std::int16_t* data, std::size_t samples) override {
    int error = 0;
    if (api_.simple_read(stream_, data, samples * kChannels * sizeof(std::int16_t), &error) < 0)
      return base::unexpected(std::string("the sound server stopped giving sound: ") + api_.strerror(error));
    return {};
  }

  std::uint64_t latency_us() override {
    int error = 0;
    const pa_usec_t latency = api_.simple_get_latency(stream_, &error);
    return latency == static_cast<pa_usec_t>(-1) ? 0 : latency;
  }

 private:
  const PulseApi& api_;
  pa_simple* stream_;
};

}  // namespace

base::Outcome<std::unique_ptr<SoundSource>> open_sound_source(const std::string& client) {
  const LoadedPulse& loaded = load();
  if (!loaded.ok) return base::unexpected(loaded.error);
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16LE;
  sample_format.rate = SoundSource::kRate;
  sample_format.channels = SoundSource::kChannels;
  // Fragments of 20 ms: each read returns soon after its sound was heard, which is what the
  // samples are timed by.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = SoundSource::kRate / 50 * SoundSource::kChannels * sizeof(std::int16_t);
  int error = 0;
  pa_simple* stream = loaded.api.simple_new(nullptr, client.c_str(), PA_STREAM_RECORD, nullptr, "screen recording",
                                            &sample_format, nullptr, &attr, &error);
  if (!stream) return base::unexpected(std::string("no sound server answers: ") + loaded.api.strerror(error));
  return std::unique_ptr<SoundSource>(std::make_unique<PulseSource>(loaded.api, stream));
}

}  // namespace velmora::platform
