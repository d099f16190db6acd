#include "platform/x11/screen_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace velmora::platform::x11 {

namespace {


// The pixel format of the root window's visual at the screen's depth.
base::Outcome<PixelFormat> root_pixel_format(const Connection& connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  const xcb_screen_t* screen = connection.screen();
  PixelFormat format;
  format.depth = screen->root_depth;
  format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool have_format = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      format.bits_per_pixel = it.data->bits_per_pixel;
      format.scanline_pad = it.data->scanline_pad;
      have_format = true;
    }
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if (!have_format || !visual) {
    return base::unexpected("X display " + connection.name() +
                            " does not describe its root window's pixel format");
  }
  format.true_color = visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR || visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR;
  format.red_mask = visual->red_mask;
  format.green_mask = visual->green_mask;
  format.blue_mask = visual->blue_mask;
  return format;
}

bool extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
  return data && data->present;
}

}  // namespace

base::Outcome<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::open(const GrabOptions& options) {
  auto connection = open_display(options.display);
  if (!connection.has_value()) return base::unexpected(connection.error());
  auto region = resolve_region(*connection.value(), options.region);
  if (!region.has_value()) return base::unexpected(region.error());
  auto format = root_pixel_format(*connection.value());
  if (!format.has_value()) return base::unexpected(format.error());
  auto layout = layout_for(format.value());
  if (!layout.has_value()) return base::unexpected("Cannot capture X display " + connection.value()->name() + ": " + layout.error());

  std::unique_ptr<X11ScreenGrabber> capture(
      new X11ScreenGrabber(std::move(connection.value()), region.value(), format.value(), layout.value()));
  capture->stride_ = row_stride(capture->format_, capture->region_.width);
  xcb_connection_t* c = capture->connection_->get();

  if (options.draw_cursor && extension_present(c, &xcb_xfixes_id)) {
    // XFixes answers cursor requests only once the client has said which version it speaks.
    const auto version =
        capture->connection_->wait_for<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c, 4, 0).sequence);
    capture->draw_cursor_ = version && version->major_version >= 1;
  }
  if (options.use_shm && extension_present(c, &xcb_shm_id)) {
    const auto version = capture->connection_->wait_for<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c).sequence);
    if (version) capture->attach_shared_memory();
  }
  if (auto broken = capture->connection_->broken_reason()) {
    return base::unexpected("Lost the connection to X display " + capture->display_name() + ": " + *broken);
  }
  return capture;
}

X11ScreenGrabber::~X11ScreenGrabber() { detach_shared_memory(); }

bool X11ScreenGrabber::attach_shared_memory() {
  xcb_connection_t* c = connection_->get();
  const std::size_t size = stride_ * region_.height;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  // A server on another machine (or in another IPC namespace) cannot attach: it answers with
  // an error and the grabs go through the socket instead.
  bool answered = false;
  xcb_generic_error_t* error =
      connection_->check(xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0), answered);
  // Marked for removal now: the segment lives on while we and the server have it attached and
  // disappears by itself when the process ends, however it ends.
  shmctl(id, IPC_RMID, nullptr);
  if (error || !answered) {
    std::free(error);
    shmdt(address);
    return false;
  }
  shm_segment_ = segment;
  shm_address_ = address;
  return true;
}

void X11ScreenGrabber::detach_shared_memory() {
  if (!shm_address_) return;
  xcb_shm_detach(connection_->get(), shm_segment_);
  xcb_flush(connection_->get());
  shmdt(shm_address_);
  shm_address_ = nullptr;
}

base::Status X11ScreenGrabber::failed(const std::string& what, xcb_generic_error_t* error) const {
  if (auto broken = connection_->broken_reason()) {
    return base::unexpected("Lost the connection to X display " + display_name() + ": " + *broken);
  }
  std::string message = what + " failed on X display " + display_name();
  if (error)
    message += " (X error " + std::to_string(error->error_code) + ")";
  else if (!connection_->why_no_reply().empty())
    message += ": " + connection_->why_no_reply();
  return base::unexpected(message);
}

base::Status X11ScreenGrabber::grab(base::RgbaFrame& frame) {
  xcb_connection_t* c = connection_->get();
  const auto& r = region_;
  if (frame.width != r.width || frame.height != r.height || frame.pixels.size() != std::size_t{r.width} * r.height * 4) {
    frame = base::RgbaFrame(r.width, r.height);
  }
  const auto x = static_cast<std::int16_t>(r.x), y = static_cast<std::int16_t>(r.y);
  const auto w = static_cast<std::uint16_t>(r.width), h = static_cast<std::uint16_t>(r.height);
  // Both requests go out before either answer is awaited: one round trip per frame.
  std::optional<xcb_shm_get_image_cookie_t> shm_cookie;
  std::optional<xcb_get_image_cookie_t> plain_cookie;
  if (shm_address_) {
    shm_cookie = xcb_shm_get_image(c, connection_->root(), x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_segment_, 0);
  } else {
    plain_cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(), x, y, w, h, ~0u);
  }
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor_cookie;
  if (draw_cursor_) cursor_cookie = xcb_xfixes_get_cursor_image(c);

  xcb_generic_error_t* error = nullptr;
  base::Status status = base::Status{};
  if (shm_cookie) {
    const auto reply = connection_->wait_for<xcb_shm_get_image_reply_t>(shm_cookie->sequence, &error);
    if (!reply) {
      status = failed("Grabbing the screen", error);
    } else {
      convert_to_rgba(static_cast<const std::uint8_t*>(shm_address_), stride_, layout_, frame);
    }
  } else {
    const auto reply = connection_->wait_for<xcb_get_image_reply_t>(plain_cookie->sequence, &error);
    if (!reply) {
      status = failed("Grabbing the screen", error);
    } else if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < stride_ * r.height) {
      status = base::unexpected("The X server sent a smaller screen image than asked for");
    } else {
      convert_to_rgba(xcb_get_image_data(reply.get()), stride_, layout_, frame);
    }
  }
  std::free(error);
  error = nullptr;
  if (cursor_cookie) {
    // Not awaited after a failed grab: the frame is lost anyway, and an interrupted or
    // silent server would only be waited for twice.
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
    if (status.has_value())
      cursor = connection_->wait_for<xcb_xfixes_get_cursor_image_reply_t>(cursor_cookie->sequence, &error);
    else
      xcb_discard_reply(c, cursor_cookie->sequence);
    std::free(error);
    if (cursor && status.has_value()) {
      cursor_.pointer_x = cursor->x;
      cursor_.pointer_y = cursor->y;
      cursor_.width = cursor->width;
      cursor_.height = cursor->height;
      cursor_.hot_x = cursor->xhot;
      cursor_.hot_y = cursor->yhot;
      const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
      const int length = xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get());
      cursor_.argb.assign(data, data + std::max(length, 0));
      blend_cursor(frame, cursor_, r.x, r.y);
    }
  }
  return status;
}

}  // namespace velmora::platform::x11
