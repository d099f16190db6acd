#pragma once
// The FFmpeg functions the media code calls, loaded from the libraries at first use.
//
// The executable does not link FFmpeg: only the commands that decode or encode video need its
// libraries (some hundred shared objects with their dependencies), and every other command
// would pay their loading time and memory at start. So the media code includes FFmpeg's
// headers for their types, macros and inline helpers, but calls each exported function through
// the table ffmpeg() returns:
//
//   const FfmpegApi* ff = ffmpeg();
//   if (!ff) return fail(ffmpeg_load_error());
//   int err = ff->avcodec_open2(codec_context, codec, &options);
//
// Each member has the name and the exact type of the FFmpeg function it stands for. To call
// another function, add one line to VELMORA_FFMPEG_FUNCTIONS below, naming the library that
// exports it (avutil, swscale, avcodec, avformat). Never call an exported function directly:
// the link fails, as it should. Inline functions from the headers are fine as long as they do
// not call exported ones themselves (av_q2d, av_make_q, av_cmp_q are plain arithmetic;
// av_make_error_string and the av_err2str macro call av_strerror and must not be used).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <string>

// X(library, function) for every FFmpeg function the program calls.
#define VELMORA_FFMPEG_FUNCTIONS(X)          \
  X(avutil, av_strerror)                     \
  X(avutil, av_log_set_level)                \
  X(avutil, av_log_set_callback)             \
  X(avutil, av_log_default_callback)         \
  X(avutil, av_malloc)                       \
  X(avutil, av_free)                         \
  X(avutil, av_freep)                        \
  X(avutil, av_dict_get)                     \
  X(avutil, av_dict_set)                     \
  X(avutil, av_dict_count)                   \
  X(avutil, av_dict_free)                    \
  X(avutil, av_rescale_q)                    \
  X(avutil, av_rescale_q_rnd)                \
  X(avutil, av_pix_fmt_desc_get)             \
  X(avutil, av_frame_alloc)                  \
  X(avutil, av_frame_free)                   \
  X(avutil, av_frame_unref)                  \
  X(avutil, av_frame_move_ref)               \
  X(avutil, av_frame_get_buffer)             \
  X(avutil, av_frame_make_writable)          \
  X(avutil, av_channel_layout_default)       \
  X(avutil, av_channel_layout_copy)          \
  X(avutil, av_channel_layout_uninit)        \
  X(swscale, sws_getContext)                 \
  X(swscale, sws_getCachedContext)           \
  X(swscale, sws_freeContext)                \
  X(swscale, sws_getCoefficients)            \
  X(swscale, sws_setColorspaceDetails)       \
  X(swscale, sws_scale)                      \
  X(swscale, sws_alloc_context)              \
  X(swscale, sws_init_context)               \
  X(swscale, sws_scale_frame)                \
  X(swscale, sws_frame_start)                \
  X(swscale, sws_frame_end)                  \
  X(swscale, sws_send_slice)                 \
  X(swscale, sws_receive_slice)              \
  X(avutil, av_opt_set_int)                  \
  X(avutil, av_buffer_create)                \
  X(avcodec, avcodec_get_name)               \
  X(avcodec, avcodec_find_encoder_by_name)   \
  X(avcodec, avcodec_find_decoder)           \
  X(avcodec, avcodec_alloc_context3)         \
  X(avcodec, avcodec_free_context)           \
  X(avcodec, avcodec_parameters_to_context)  \
  X(avcodec, avcodec_parameters_from_context) \
  X(avcodec, avcodec_parameters_copy)        \
  X(avcodec, avcodec_open2)                  \
  X(avcodec, avcodec_send_packet)            \
  X(avcodec, avcodec_receive_frame)          \
  X(avcodec, avcodec_send_frame)             \
  X(avcodec, avcodec_receive_packet)         \
  X(avcodec, av_packet_alloc)                \
  X(avcodec, av_packet_free)                 \
  X(avcodec, av_packet_unref)                \
  X(avcodec, av_packet_rescale_ts)           \
  X(avformat, avformat_alloc_context)         \
  X(avformat, av_probe_input_buffer2)        \
  X(avformat, avformat_open_input)           \
  X(avformat, avformat_find_stream_info)     \
  X(avformat, avformat_close_input)          \
  X(avformat, av_find_best_stream)           \
  X(avformat, av_read_frame)                 \
  X(avformat, avformat_alloc_output_context2) \
  X(avformat, avformat_free_context)         \
  X(avformat, avformat_new_stream)           \
  X(avformat, avformat_write_header)         \
  X(avformat, av_interleaved_write_frame)    \
  X(avformat, av_write_trailer)              \
  X(avformat, avio_alloc_context)            \
  X(avformat, avio_context_free)             \
  X(avformat, avio_flush)

// libswresample's functions, for the sound: loaded on their own and only when a render keeps
// a sound track, so that the libraries (and the message when they are missing) of a render
// without sound stay as they were.
#define VELMORA_SWRESAMPLE_FUNCTIONS(X) \
  X(swr_alloc_set_opts2)                \
  X(swr_init)                           \
  X(swr_convert)                        \
  X(swr_free)

namespace velmora::media {

struct SwresampleApi {
#define VELMORA_SWRESAMPLE_MEMBER(function) decltype(&::function) function = nullptr;
  VELMORA_SWRESAMPLE_FUNCTIONS(VELMORA_SWRESAMPLE_MEMBER)
#undef VELMORA_SWRESAMPLE_MEMBER
};

// The resampler's table, loaded on the first call; nullptr when libswresample (the soname of
// the build's headers) cannot be loaded, and then swresample_load_error() says why.
const SwresampleApi* swresample();
const std::string& swresample_load_error();

struct FfmpegApi {
#define VELMORA_FFMPEG_MEMBER(library, function) decltype(&::function) function = nullptr;
  VELMORA_FFMPEG_FUNCTIONS(VELMORA_FFMPEG_MEMBER)
#undef VELMORA_FFMPEG_MEMBER
};

// The table, loading the libraries on the first call (from any thread, once); nullptr when
// they cannot be loaded or lack a function, then and on every later call.
//
// Loading also routes the libraries' own log through one callback of ours, silent: their lines
// ("[mjpeg @ 0x...] No JPEG data found in image") would precede the program's messages, which
// already carry the reasons that matter. VELMORA_FFMPEG_LOG in the environment shows them on
// standard error for debugging: a level name (quiet, panic, fatal, error, warning, info,
// verbose, debug, trace), any other non-empty value meaning warning.
const FfmpegApi* ffmpeg();

// Why ffmpeg() gave nullptr, as the reason part of a message: "the FFmpeg libraries
// (libavformat.so.59, ...) cannot be loaded: <the system's reason>". Empty once they are loaded.
const std::string& ffmpeg_load_error();

// An FFmpeg error code in words (av_strerror), for the reason part of a message. Only once
// ffmpeg() has given the table.
std::string ffmpeg_error_text(int code);

// The reason part for an error while reading an input file. FFmpeg's generic codes, which a
// damaged or unusual file draws from its demuxers and decoders (AVERROR_INVALIDDATA, but also
// AVERROR(EPERM) "Operation not permitted", AVERROR_EXTERNAL "Generic error in an external
// library" and the like), say nothing true to the user: they become "the file is damaged or
// is not a supported video". Any other code is ffmpeg_error_text's.
std::string ffmpeg_input_error_text(int code);
inline constexpr const char* kDamagedInput = "the file is damaged or is not a supported video";

// The current errno as an FFmpeg error code, for I/O callbacks (EIO when errno says nothing).
int ffmpeg_errno();

// The threads every FFmpeg encoder and decoder of the program is given: the processors the
// process may use (its affinity, so `taskset` is honoured), at most kMaxCodecThreads. Each codec thread holds pictures of its own (x264 keeps frames per
// thread, slice threads each a share of the picture), so on a big machine FFmpeg's own choice
// (thread_count 0: 1.5 threads a core, 41 on 15 cores) costs hundreds of megabytes for no gain
// in speed; and several codecs run at once (a decoder feeding an encoder, the capture
// encoder beside the grabs), so none may take the whole machine.
inline constexpr unsigned kMaxCodecThreads = 4;
int codec_thread_count();
// A decoder's share: the same, except on two processors or fewer, where it gets one. Frame
// threading costs about a third more work for the same pictures (180 1080p H.264 frames: 0.34 s of
// CPU on one thread, 0.45 s on two), a render there is bound by its processors, and one thread
// decodes several times faster than the render composes and encodes.
int decoder_thread_count();
// A decoder's share beside a video encoder: at most two. Each frame thread of a 1080p H.264 decoder
// holds 7-12 MB of pictures, and beside x264 or libvpx, which set the pace, two decode fast
// enough: a render to MP4 or WebM was as fast or faster with two as with four, and 15 MB smaller.
int decoder_thread_count_beside_encoder();

// The library file names the build's headers belong to, "libavformat.so.59, libavcodec.so.59, ...".
std::string ffmpeg_library_names();

}  // namespace velmora::media
