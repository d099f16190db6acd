#include "studio/session.hpp"

#include <filesystem>

#include "source/frame_geometry.hpp"
#include "platform/limits.hpp"
#include "studio/parallel_render.hpp"

namespace velmora::studio {
namespace {

// Renders are GIFs only, so a request cannot replace the user's other files.
bool names_gif_file(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".gif";
}

}  // namespace

theme::CanvasTheme ThemeRule::resolve(std::optional<std::string_view> text) const {
  if (!text || match == Match::Always) return fallback;
  if (match == Match::Exact) return theme::theme_from_exact_name(text, fallback);
  const theme::CanvasTheme theme = theme::theme_from_cli_text(*text);
  // That lookup answers EmeraldGold both for its own name and for text it does not know.
  const bool known = theme != theme::CanvasTheme::EmeraldGold ||
                     theme::unicode_lower(*text) == theme::unicode_lower(theme::theme_name(theme::CanvasTheme::EmeraldGold));
  return known ? theme : fallback;
}

bool is_contained_relative_path(const std::string& path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // drive letter
  const std::filesystem::path p(path);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Both separators count, so a Windows-style "..\\x" is refused as well.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> PathRule::refuse_render(const std::string& path) const {
  if (!confine_renders) return std::nullopt;
  if (!is_contained_relative_path(path))
    return "Output path must be a relative path inside the working directory: " + path;
  if (!names_gif_file(path)) return "Output path must name a .gif file: " + path;
  return std::nullopt;
}

RenderRequest FrontEndRules::render_request(std::optional<std::string_view> theme_text,
                                            std::optional<std::string> path) const {
  return RenderRequest{render_theme.resolve(theme_text), std::move(path).value_or(gif_path), halo,
                       paths.output, {}};
}

SnapshotRequest FrontEndRules::snapshot_request(std::optional<std::string_view> theme_text,
                                                std::optional<std::string> path) const {
  return SnapshotRequest{snapshot_theme.resolve(theme_text), std::move(path).value_or(snapshot_path),
                         paths.output};
}

Session::Session(std::shared_ptr<source::RecorderState> recorder, RenderPolicy policy)
    : recorder_(std::move(recorder)),
      slots_(policy.slots ? policy.slots : 1),
      places_(policy.queue_limit ? std::optional<std::size_t>((policy.slots ? policy.slots : 1) +
                                                              *policy.queue_limit)
                                 : std::nullopt),
      return_memory_(policy.return_memory_when_idle) {}

asio::awaitable<void> Session::start() { co_await recorder_->start_recording(); }

asio::awaitable<ClickPosition> Session::click(std::optional<double> x, std::optional<double> y) {
  const ClickPosition at{static_cast<float>(x.value_or(source::kFrameWidth / 2.0)),
                         static_cast<float>(y.value_or(source::kFrameHeight / 2.0))};
  co_await recorder_->register_click(at.x, at.y);
  co_return at;
}

bool Session::admit() {
  std::size_t current = in_flight_.load();
  do {
    if (places_ && current >= *places_) return false;
  } while (!in_flight_.compare_exchange_weak(current, current + 1));
  return true;
}

void Session::leave() {
  // The last render out returns the frames' memory, which the allocator would otherwise keep
  // (unless the process is about to end anyway).
  if (--in_flight_ == 0 && return_memory_) platform::return_free_memory();
}

// Gives the place back when the render or capture is over.
class Session::Place {
 public:
  explicit Place(Session& session) : session_(&session) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { session_->leave(); }

 private:
  Session* session_;
};

// What a render or capture holds while it runs; given up slot first, place last.
struct Session::Turn {
  explicit Turn(Session& session) : place(session) {}
  Place place;
  std::shared_ptr<runtime::AsyncMutex> path_lock;
  std::optional<runtime::SemaphoreGuard> path_guard;
  std::optional<runtime::SemaphoreGuard> slot;
};

asio::awaitable<std::unique_ptr<Session::Turn>> Session::wait_for_turn(const std::string& path) {
  if (!admit()) co_return nullptr;
  auto turn = std::make_unique<Turn>(*this);
  turn->path_lock = lock_for_path(path);
  turn->path_guard.emplace(co_await turn->path_lock->scoped_lock());
  turn->slot.emplace(co_await runtime::acquire_guard(slots_));
  co_return turn;
}

std::shared_ptr<runtime::AsyncMutex> Session::lock_for_path(const std::string& path) {
  const std::string key = std::filesystem::path(path).lexically_normal().string();
  std::lock_guard guard(path_locks_mutex_);
  for (auto it = path_locks_.begin(); it != path_locks_.end();)
    it = it->second.expired() ? path_locks_.erase(it) : std::next(it);
  auto& slot = path_locks_[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<runtime::AsyncMutex>();
    slot = lock;
  }
  return lock;
}

asio::awaitable<Admitted<Rendered>> Session::stop_and_render(RenderRequest request) {
  // The turn comes before the stop: stopping builds the frames, so a waiting render holds
  // none, and a refused one leaves the recording running.
  const auto turn = co_await wait_for_turn(request.path);
  if (!turn) co_return Admitted<Rendered>::busy();
  const source::SyntheticRecording recording = co_await recorder_->stop_recording();
  if (request.on_stopped) request.on_stopped(recording);
  // Frames are made on the runtime's workers when there is a runtime; the awaiting task is
  // suspended meanwhile, so the front end keeps answering.
  const auto written = co_await render_recording_async(recording, request.theme, request.halo, request.path,
                                                       request.output, RenderPool::shared());
  if (!written.has_value()) co_return Admitted<Rendered>::ran(base::unexpected(written.error()));
  co_return Admitted<Rendered>::ran(base::Outcome<Rendered>(Rendered{written.value(), recording.frame_count}));
}

asio::awaitable<Admitted<std::uint64_t>> Session::snapshot(SnapshotRequest request) {
  const auto turn = co_await wait_for_turn(request.path);
  if (!turn) co_return Admitted<std::uint64_t>::busy();
  co_return Admitted<std::uint64_t>::ran(render_snapshot(request.theme, request.path, request.output));
}

asio::awaitable<Admitted<VideoRenderResult>> Session::render_video(VideoRenderRequest request) {
  const auto turn = co_await wait_for_turn(request.output);
  if (!turn) co_return Admitted<VideoRenderResult>::busy();
  co_return Admitted<VideoRenderResult>::ran(studio::render_video(request));
}

}  // namespace velmora::studio
