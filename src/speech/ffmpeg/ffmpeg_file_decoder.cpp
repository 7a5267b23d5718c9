// The test-file decoder module: FFmpeg demuxing, decoding and resampling to 16 kHz mono.
// Built as a module of its own (loaded on the first test-file run) and linked only to FFmpeg.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "speech/audio_conversion.hpp"
#include "speech/file_decoder.hpp"

namespace tarnwick::speech {

namespace {

std::string av_text(int error) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, buffer, sizeof buffer);
  return buffer;
}

void quiet_ffmpeg_once() {
  // Probing a file prints notes on standard error; our own log says what matters.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

class FfmpegFileDecoder final : public FileDecoder {
 public:
  explicit FfmpegFileDecoder(const std::string& path) : path_(path) {
    quiet_ffmpeg_once();
    try {
      open();
    } catch (...) {
      free_all();
      throw;
    }
  }
  ~FfmpegFileDecoder() override { free_all(); }

  const DecodedFileFormat& format() const override { return format_info_; }

  // Reads one packet (or starts the decoder's flush at the end of the file) and resamples
  // whatever frames the decoder then has.
  bool decode_more(std::string& out) override {
    if (drained_) return false;
    if (!flushing_) {
      const int error = av_read_frame(format_, packet_);
      if (error == AVERROR_EOF) {
        flushing_ = true;
        avcodec_send_packet(decoder_, nullptr);
      } else if (error < 0) {
        throw std::runtime_error("读取测试文件失败: " + av_text(error));
      } else {
        if (packet_->stream_index == stream_index_) {
          const int sent = avcodec_send_packet(decoder_, packet_);
          // A damaged packet loses its own audio only.
          if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
            av_packet_unref(packet_);
            throw std::runtime_error("解码测试文件失败: " + av_text(sent));
          }
        }
        av_packet_unref(packet_);
      }
    }
    for (;;) {
      const int error = avcodec_receive_frame(decoder_, frame_);
      if (error == AVERROR(EAGAIN)) return true;
      if (error == AVERROR_EOF) {
        resample(out, nullptr, 0);
        drained_ = true;
        return false;
      }
      if (error < 0) throw std::runtime_error("解码测试文件失败: " + av_text(error));
      resample(out, const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
      av_frame_unref(frame_);
    }
  }

 private:
  void open() {
    int error = avformat_open_input(&format_, path_.c_str(), nullptr, nullptr);
    if (error < 0) {
      format_ = nullptr;
      throw std::runtime_error("无法打开测试文件 " + path_ + ": " + av_text(error));
    }
    error = avformat_find_stream_info(format_, nullptr);
    if (error < 0) throw std::runtime_error("无法读取测试文件 " + path_ + ": " + av_text(error));
    const AVCodec* codec = nullptr;
    stream_index_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_index_ == AVERROR_STREAM_NOT_FOUND) {
      throw std::runtime_error("测试文件中没有音频流: " + path_);
    }
    if (stream_index_ < 0 || codec == nullptr) {
      throw std::runtime_error("找不到测试文件音频的解码器: " + path_);
    }
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr) throw std::runtime_error("无法创建音频解码器");
    error = avcodec_parameters_to_context(decoder_, format_->streams[stream_index_]->codecpar);
    if (error < 0) throw std::runtime_error("无法设置音频解码器: " + av_text(error));
    error = avcodec_open2(decoder_, codec, nullptr);
    if (error < 0) throw std::runtime_error("无法打开音频解码器: " + av_text(error));

    AVChannelLayout in_layout{};
    if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
        decoder_->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in_layout, std::max(1, decoder_->ch_layout.nb_channels));
    } else {
      av_channel_layout_copy(&in_layout, &decoder_->ch_layout);
    }
    AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_MONO;
    error =
        swr_alloc_set_opts2(&resampler_, &out_layout, AV_SAMPLE_FMT_S16, kServiceSampleRate,
                            &in_layout, decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (error < 0 || resampler_ == nullptr) {
      throw std::runtime_error("无法创建重采样器: " + av_text(error));
    }
    error = swr_init(resampler_);
    if (error < 0) throw std::runtime_error("无法初始化重采样器: " + av_text(error));
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) throw std::runtime_error("内存不足");
    format_info_.codec = codec->name;
    format_info_.rate = decoder_->sample_rate;
    format_info_.channels = decoder_->ch_layout.nb_channels;
  }

  // Null input flushes what the resampler still holds.
  void resample(std::string& pending, const std::uint8_t** input, int samples) {
    for (;;) {
      const int capacity = swr_get_out_samples(resampler_, samples);
      if (capacity <= 0) return;
      out_.resize(static_cast<std::size_t>(capacity) * 2);
      auto* out = reinterpret_cast<std::uint8_t*>(out_.data());
      const int got = swr_convert(resampler_, &out, capacity, input, samples);
      if (got < 0) throw std::runtime_error("重采样失败: " + av_text(got));
      pending.append(out_.data(), static_cast<std::size_t>(got) * 2);
      if (input != nullptr || got == 0) return;
    }
  }

  void free_all() {
    if (packet_ != nullptr) av_packet_free(&packet_);
    if (frame_ != nullptr) av_frame_free(&frame_);
    if (resampler_ != nullptr) swr_free(&resampler_);
    if (decoder_ != nullptr) avcodec_free_context(&decoder_);
    if (format_ != nullptr) avformat_close_input(&format_);
  }

  std::string path_;
  DecodedFileFormat format_info_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_index_ = -1;
  bool flushing_ = false;
  bool drained_ = false;
  std::string out_;
};

}  // namespace

}  // namespace tarnwick::speech

#if defined(_WIN32)
#define TARNWICK_MODULE_ENTRY
#else
#define TARNWICK_MODULE_ENTRY __attribute__((visibility("default")))
#endif

extern "C" TARNWICK_MODULE_ENTRY tarnwick::speech::FileDecoder* tarnwick_open_file_decoder(
    const char* path) {
  return new tarnwick::speech::FfmpegFileDecoder(path);
}
