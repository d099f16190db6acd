// The output steps both writers share: what they report when the file or the encoder refuses.
#include "media/ffmpeg_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velmora::media {
namespace {

// A file that takes `room` bytes, then refuses every write as a full disk does.
struct SmallDisk {
  std::size_t room = 0;
  std::vector<std::uint8_t> bytes;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_to_disk(void* opaque, const std::uint8_t* data, int size) {
#else
int write_to_disk(void* opaque, std::uint8_t* data, int size) {
#endif
  auto* disk = static_cast<SmallDisk*>(opaque);
  if (disk->bytes.size() + static_cast<std::size_t>(size) > disk->room) return AVERROR(ENOSPC);
  disk->bytes.insert(disk->bytes.end(), data, data + size);
  return size;
}

// Opens a Matroska muxer with one Motion JPEG track and writes its header into the I/O buffer.
int start_muxer(OutputMuxer& muxer, SmallDisk& disk) {
  const FfmpegApi* ff = ffmpeg();
  if (auto not_made = muxer.open(ff, "matroska", &disk, write_to_disk, nullptr)) {
    ADD_FAILURE() << *not_made;
    return AVERROR(EINVAL);
  }
  AVStream* stream = ff->avformat_new_stream(muxer.context(), nullptr);
  if (!stream) return AVERROR(ENOMEM);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
  stream->codecpar->format = AV_PIX_FMT_YUVJ420P;
  stream->codecpar->width = 4;
  stream->codecpar->height = 4;
  stream->time_base = AVRational{1, 1000};
  AVDictionary* options = nullptr;
  ff->av_dict_set(&options, "cluster_time_limit", "1000", 0);
  const int err = muxer.write_header(&options);
  EXPECT_EQ(options, nullptr) << "the header's options are freed";
  return err;
}

TEST(OutputMuxer, AFullDiskShowsAtTheFlushInTheDisksOwnWords) {
  if (!ffmpeg()) GTEST_SKIP() << ffmpeg_load_error();
  {
    // The header stays in the I/O buffer until the flush hands it over: only then can the
    // refusal show, and it must not be taken for success.
    SmallDisk disk{8, {}};
    OutputMuxer muxer;
    ASSERT_EQ(start_muxer(muxer, disk), 0);
    const int err = muxer.flush();
    EXPECT_EQ(err, AVERROR(ENOSPC));
    EXPECT_EQ(ffmpeg_error_text(err), "No space left on device");
    muxer.release();
    EXPECT_FALSE(muxer.is_open());
    EXPECT_EQ(muxer.io(), nullptr);
  }
  {
    SmallDisk disk{1 << 20, {}};
    OutputMuxer muxer;
    ASSERT_EQ(start_muxer(muxer, disk), 0);
    ASSERT_EQ(muxer.flush(), 0);
    ASSERT_GE(disk.bytes.size(), 4u);
    // Matroska's EBML magic: what the muxer wrote went through our callback.
    EXPECT_EQ(disk.bytes[0], 0x1A);
    EXPECT_EQ(disk.bytes[1], 0x45);
    EXPECT_EQ(disk.bytes[2], 0xDF);
    EXPECT_EQ(disk.bytes[3], 0xA3);
    EXPECT_EQ(muxer.write_trailer(), 0);
    EXPECT_EQ(muxer.flush(), 0);
  }
}

TEST(OpenEncoder, NamesTheEncoderAndWhatWentWrong) {
  const FfmpegApi* ff = ffmpeg();
  if (!ff) GTEST_SKIP() << ffmpeg_load_error();
  const AVCodec* codec = ff->avcodec_find_encoder_by_name("libx264rgb");
  if (!codec) GTEST_SKIP() << "no libx264rgb";
  struct Case {
    const char* name;
    int width;
    const char* option;  // nullptr: none
    const char* expected;  // the message's start; nullptr: opens
  };
  const Case cases[] = {
      {"opens", 16, "qp", nullptr},
      {"an option it does not know", 16, "no-such-option", "the libx264rgb encoder does not take our settings"},
      {"a size it refuses", -16, "qp", "cannot start the libx264rgb encoder: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVCodecContext* encoder = ff->avcodec_alloc_context3(codec);
    ASSERT_NE(encoder, nullptr);
    encoder->width = c.width;
    encoder->height = 16;
    encoder->pix_fmt = AV_PIX_FMT_RGB24;
    encoder->time_base = AVRational{1, 1000};
    encoder->thread_count = 1;
    AVDictionary* options = nullptr;
    ff->av_dict_set(&options, c.option, "0", 0);
    const auto error = open_encoder(ff, encoder, codec, &options);
    EXPECT_EQ(options, nullptr) << "the options are freed";
    if (c.expected) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->rfind(c.expected, 0), 0u) << *error;
      // FFmpeg's own words follow the colon, never an empty reason.
      if (std::string(c.expected).back() == ' ') {
        EXPECT_GT(error->size(), std::string(c.expected).size());
      }
    } else {
      EXPECT_FALSE(error.has_value()) << *error;
    }
    ff->avcodec_free_context(&encoder);
  }
}

}  // namespace
}  // namespace velmora::media
