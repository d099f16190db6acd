#pragma once
// HTTP(S) GET through the system's own client, where the program links no HTTP library of its
// own (Windows: WinHTTP, which verifies certificates against the system's roots, or against a
// private bundle when one is given).
#ifdef _WIN32
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora::platform {

struct WebHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as announced
};

enum class WebResult { Completed, Stopped, NoResponse, ReceiveFailed };

struct WebLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // Reads that bring nothing for this long end the transfer.
  std::chrono::milliseconds silence_timeout{60'000};
};

// One plain GET of an http or https URL: no headers of its own, no redirects followed, the
// head and then the body chunks handed over as they arrive; each callback returns false to
// stop. `ca_file`: a PEM bundle whose certificates are the only roots trusted.
WebResult web_get(const std::string& url, const std::optional<std::string>& ca_file, const WebLimits& limits,
                  const std::function<bool(const WebHead&)>& on_head,
                  const std::function<bool(const char*, std::size_t)>& on_chunk);

}  // namespace velmora::platform
#endif
