#include "media/ffmpeg_api.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "platform/limits.hpp"
#include "platform/shared_library.hpp"

namespace velmora::media {
namespace {

// The major version is the ABI: the library whose soname carries the headers' major version
// is one the headers describe.
struct LibraryFile {
  const char* label;
  std::string file;
};

std::array<LibraryFile, 4> library_files() {
  // avutil first: the others depend on it, so a failure names the library that really lacks.
#if defined(_WIN32)
  // FFmpeg's Windows builds name their DLLs by the same major versions.
  return {{{"avutil", "avutil-" + std::to_string(LIBAVUTIL_VERSION_MAJOR) + ".dll"},
           {"swscale", "swscale-" + std::to_string(LIBSWSCALE_VERSION_MAJOR) + ".dll"},
           {"avcodec", "avcodec-" + std::to_string(LIBAVCODEC_VERSION_MAJOR) + ".dll"},
           {"avformat", "avformat-" + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + ".dll"}}};
#else
  return {{{"avutil", "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR)},
           {"swscale", "libswscale.so." + std::to_string(LIBSWSCALE_VERSION_MAJOR)},
           {"avcodec", "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR)},
           {"avformat", "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)}}};
#endif
}

struct Loaded {
  // Kept for the life of the process: the libraries' threads and callbacks may outlive any user.
  std::array<platform::SharedLibrary, 4> libraries;
  FfmpegApi api;
  bool ok = false;
  std::string error;
};

// The level VELMORA_FFMPEG_LOG asks for; AV_LOG_QUIET - 1 (nothing at all) without it.
int wanted_log_level() {
  const char* text = std::getenv("VELMORA_FFMPEG_LOG");
  if (!text || !*text) return AV_LOG_QUIET - 1;
  static constexpr struct {
    const char* name;
    int level;
  } kLevels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
                 {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
                 {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE}};
  for (const auto& l : kLevels)
    if (std::strcmp(text, l.name) == 0) return l.level;
  return AV_LOG_WARNING;
}

// Set once before the callback is installed, read by it from the libraries' threads.
int g_log_level = AV_LOG_QUIET - 1;
decltype(&::av_log_default_callback) g_default_log = nullptr;

extern "C" void library_log(void* context, int level, const char* format, va_list arguments) {
  if (level > g_log_level) return;
  g_default_log(context, level, format, arguments);
}

Loaded& load() {
  // Never destroyed: unloading at exit would pull code from under threads the libraries
  // started, and makes what they allocated look lost to a leak checker.
  static Loaded& loaded = *new Loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    const auto files = library_files();
    auto failed = [](const std::string& reason) {
      loaded.error = "the FFmpeg libraries (" + ffmpeg_library_names() + ") cannot be loaded: " + reason;
    };
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!loaded.libraries[i].open(files[i].file)) return failed(loaded.libraries[i].error());
    auto library_of = [&](const char* label) -> platform::SharedLibrary& {
      for (std::size_t i = 0; i < files.size(); ++i)
        if (std::string_view(files[i].label) == label) return loaded.libraries[i];
      return loaded.libraries[0];
    };
    FfmpegApi& api = loaded.api;
#define VELMORA_FFMPEG_RESOLVE(library, function)                                          \
  {                                                                                        \
    platform::SharedLibrary& lib = library_of(#library);                                   \
    void* address = lib.symbol(#function);                                                 \
    if (!address) return failed(lib.error());                                              \
    api.function = reinterpret_cast<decltype(api.function)>(address);                      \
  }
    VELMORA_FFMPEG_FUNCTIONS(VELMORA_FFMPEG_RESOLVE)
#undef VELMORA_FFMPEG_RESOLVE
    g_log_level = wanted_log_level();
    g_default_log = api.av_log_default_callback;
    // The default callback filters by the global level too.
    api.av_log_set_level(g_log_level < AV_LOG_QUIET ? AV_LOG_QUIET : g_log_level);
    api.av_log_set_callback(library_log);
    loaded.ok = true;
  });
  return loaded;
}

struct LoadedSwresample {
  platform::SharedLibrary library;
  SwresampleApi api;
  bool ok = false;
  std::string error;
};

LoadedSwresample& load_swresample() {
  static LoadedSwresample& loaded = *new LoadedSwresample;  // never unloaded, as above
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(_WIN32)
    const std::string file = "swresample-" + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR) + ".dll";
#else
    const std::string file = "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR);
#endif
    auto failed = [&](const std::string& reason) {
      loaded.error = "FFmpeg's resampling library (" + file + ") cannot be loaded: " + reason;
    };
    if (!loaded.library.open(file)) return failed(loaded.library.error());
#define VELMORA_SWRESAMPLE_RESOLVE(function)                                    \
  {                                                                             \
    void* address = loaded.library.symbol(#function);                           \
    if (!address) return failed(loaded.library.error());                        \
    loaded.api.function = reinterpret_cast<decltype(loaded.api.function)>(address); \
  }
    VELMORA_SWRESAMPLE_FUNCTIONS(VELMORA_SWRESAMPLE_RESOLVE)
#undef VELMORA_SWRESAMPLE_RESOLVE
    loaded.ok = true;
  });
  return loaded;
}

}  // namespace

const SwresampleApi* swresample() {
  const LoadedSwresample& loaded = load_swresample();
  return loaded.ok ? &loaded.api : nullptr;
}

const std::string& swresample_load_error() { return load_swresample().error; }

const FfmpegApi* ffmpeg() {
  const Loaded& loaded = load();
  return loaded.ok ? &loaded.api : nullptr;
}

const std::string& ffmpeg_load_error() { return load().error; }

std::string ffmpeg_library_names() {
  std::string names;
  const auto files = library_files();
  // The container library first: the one a reader most likely knows by name.
  for (auto it = files.rbegin(); it != files.rend(); ++it) names += (names.empty() ? "" : ", ") + it->file;
  return names;
}

std::string ffmpeg_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (ffmpeg()->av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "FFmpeg error %d", code);
  return text;
}

int codec_thread_count() {
  return static_cast<int>(std::clamp(platform::usable_processors(), 1u, kMaxCodecThreads));
}

int decoder_thread_count() { return platform::usable_processors() <= 2 ? 1 : codec_thread_count(); }

int decoder_thread_count_beside_encoder() { return std::min(decoder_thread_count(), 2); }

std::string ffmpeg_input_error_text(int code) {
  switch (code) {
    case AVERROR_INVALIDDATA:
    case AVERROR(EPERM):
    case AVERROR(EINVAL):
    case AVERROR_EXTERNAL:
    case AVERROR_BUG:
    case AVERROR_BUG2:
    case AVERROR_UNKNOWN:
    case AVERROR_PATCHWELCOME: return kDamagedInput;
    default: return ffmpeg_error_text(code);
  }
}

int ffmpeg_errno() { return AVERROR(errno != 0 ? errno : EIO); }

}  // namespace velmora::media
