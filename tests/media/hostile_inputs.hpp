#pragma once
// Small video files whose timeline or header leaves the bounds a render keeps, of the kinds
// that mutating real recordings turns up: made with the ffmpeg tool, some with a few bytes of
// the result patched. Shared by the media tests and the render end-to-end tests.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace velmora::testing {

inline std::string u32_le(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string u32_be(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A copy of `from` at `to` with `bytes` written `offset` bytes after the first `marker`;
// false when the file cannot be read or holds no marker.
inline bool patch_copy(const std::string& from, const std::string& to, std::string_view marker, std::size_t offset,
                       const std::string& bytes) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = data.find(marker);
  if (at == std::string::npos || at + offset + bytes.size() > data.size()) return false;
  data.replace(at + offset, bytes.size(), bytes);
  std::ofstream out(to, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Makes `name` in `dir`; false when the tool failed. Every file is 64x48 at 15 frames per
// second, 30 frames (2 s) unless its timestamps say otherwise.
//   jump.mp4          frames 16 to 30 an hour later than their place
//   late.ts           the same in MPEG-TS, 23 hours later
//   gap5.mp4          5 minutes later, and the header states the 302 s
//   stated.mp4        5 minutes later, but the header states 2 s
//   slow.avi          the AVI header states 4/1084926635 frames per second (a frame every 8.6 years)
//   fast.avi          the AVI header states 1084926635/4 frames per second
//   wrong-length.mkv  complete, but its track's length tag says 10 hours
inline bool make_hostile_input(const std::string& dir, const std::string& name) {
  const std::string source = "-f lavfi -i color=c=navy:s=64x48:r=15:d=2 ";
  const auto later = [&](const std::string& seconds, const std::string& codec) {
    return source + "-vf \"setpts='if(gte(N,15),PTS+" + seconds + "/TB,PTS)'\" -fps_mode passthrough " + codec + " ";
  };
  const std::string h264 = "-c:v libx264 -pix_fmt yuv420p";
  const std::map<std::string, std::string> direct = {
      {"jump.mp4", later("3600", h264)},
      {"late.ts", later("23*3600", "-c:v mpeg2video")},
      {"gap5.mp4", later("300", h264)},
      {"plain.avi", source + "-c:v mjpeg"},
      {"plain.mkv", source + h264},
  };
  const auto tool = [](const std::string& args) {
    return std::system(("ffmpeg -nostdin -loglevel error -y " + args + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
  };
  const std::string out = dir + "/" + name;
  if (const auto it = direct.find(name); it != direct.end()) return tool(it->second + " '" + out + "'");
  // The AVI stream header: "strh", its size, the type and handler, flags, priority and
  // language, initial frames, then the scale and rate whose ratio is the frame rate.
  if (name == "slow.avi" || name == "fast.avi")
    return make_hostile_input(dir, "plain.avi") &&
           patch_copy(dir + "/plain.avi", out, "strh", 28,
                      name == "slow.avi" ? u32_le(1084926635) + u32_le(4) : u32_le(4) + u32_le(1084926635));
  // The movie header: "mvhd", version and flags, creation and change times, the time scale,
  // then the duration in its units: 2 s at the 1000 units a second the muxer writes.
  if (name == "stated.mp4")
    return make_hostile_input(dir, "gap5.mp4") && patch_copy(dir + "/gap5.mp4", out, "mvhd", 20, u32_be(2000));
  // The muxer's DURATION tag, "00:00:02.000000000", made ten hours.
  if (name == "wrong-length.mkv")
    return make_hostile_input(dir, "plain.mkv") && patch_copy(dir + "/plain.mkv", out, "00:00:02.0", 0, "10:00:00.0");
  return false;
}

}  // namespace velmora::testing
