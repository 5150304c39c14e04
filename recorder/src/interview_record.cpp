#include "interview_record.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "clipwell/clipwell.h"
#include "half_scale.h"
#include "platform/rotating_file.h"
#include "record_log.h"

namespace clipwell {
namespace {

constexpr int kWaitTimeout = 258;  // the wait result of a wait that timed out
// The microphone as the sound server gives it (16-bit samples), read 20 ms at a time.
constexpr int kMicRate = 48000;
constexpr int kMicChannels = 2;
constexpr int kMicFragmentBytes = kMicRate * kMicChannels * 2 / 50;
// A stopped audio thread goes on reading until it has the samples up to the stop, but no
// longer than this after the stop: a source may hand its sound over in blocks of up to 2 s
// whatever fragments it is asked for (the sound server's sine source does).
constexpr int64_t kAudioTailLimitUs = 2500000;
// At least this much sound fits in the audio queue, however small the fragments are.
constexpr int kAudioQueueSeconds = 2;
// How long a start waits for threads that outlived the last stop. A thread stuck for longer
// (a device read that never returns) fails the start: the caller's thread never hangs on it.
constexpr int kLingerWaitMs = 2000;
// How much longer than its stop the recorder's end waits for stuck threads: the process that
// ends (or unloads the plug-in) never hangs on a device read that does not return.
constexpr int kEndWaitMs = 1000;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void CopyTruncated(char* field, size_t size, const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

// Opens stream 0's decoder of an input.
AVCodecContext* OpenDecoder(AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0 ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

// Keeps the first write failure of the file; it ends the recording.
void NoteWriteError(Recording* r, int error) {
  int none = 0;
  r->writeError.compare_exchange_strong(none, error);
}

void WritePacket(Recording* r, AVPacket* pkt, const char* what) {
  if (r->writeError) {
    av_packet_unref(pkt);
    return;
  }
  int w = av_interleaved_write_frame(r->output, pkt);
  if (w != 0) LogPrint("RecordThreadProc [%s] av_interleaved_write_frame ret = %d ", what, w);
  // The muxer hands its bytes on in blocks: a failed write of the file can show only in the
  // write error of the output.
  if (w >= 0 && r->output->pb && r->output->pb->error < 0) w = r->output->pb->error;
  if (w < 0)
    NoteWriteError(r, w);
  else if (r->output->pb)
    r->goodSize = avio_tell(r->output->pb);
}

// Sends one frame (or null to flush) and writes every packet the encoder gives back. With
// `held`, the newest packet is kept back: a picture lasts until the next one, and the last
// until the stop, which only the finish knows.
int EncodeAndWrite(Recording* r, AVCodecContext* enc, int streamIndex, AVFrame* frame,
                   const char* what, AVPacket* held = nullptr) {
  int ret = avcodec_send_frame(enc, frame);
  if (ret < 0 && ret != AVERROR_EOF) return ret;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return AVERROR(ENOMEM);
  AVStream* stream = r->output->streams[streamIndex];
  for (;;) {
    ret = avcodec_receive_packet(enc, pkt);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      ret = 0;
      break;
    }
    if (ret < 0) break;
    pkt->stream_index = streamIndex;
    if (pkt->duration == 0 && enc->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
    // Timestamps are in the encoder's time base; the muxer wants the stream's.
    av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
    if (!held) {
      WritePacket(r, pkt, what);
      continue;
    }
    if (held->data) {
      if (pkt->pts != AV_NOPTS_VALUE && held->pts != AV_NOPTS_VALUE && pkt->pts > held->pts)
        held->duration = pkt->pts - held->pts;
      WritePacket(r, held, what);  // takes the reference; `held` is blank again
    }
    av_packet_move_ref(held, pkt);
  }
  av_packet_free(&pkt);
  return ret;
}

#ifdef CLIPWELL_TEST_HOOKS
// Test builds only: while held, the audio thread stands at the start of its next turn like a
// thread stuck in a device read that never returns (it sees no stop flag). Never destroyed: a
// thread may still wait here while the process ends.
struct AudioReadHold {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
};
AudioReadHold& Hold() {
  static auto* hold = new AudioReadHold();
  return *hold;
}

void WaitWhileAudioReadHeld() {
  std::unique_lock<std::mutex> lock(Hold().mutex);
  Hold().cv.wait(lock, [] { return !Hold().held; });
}
#endif

}  // namespace

#ifdef CLIPWELL_TEST_HOOKS
extern "C" __attribute__((visibility("default"))) void ClipwellTestHoldAudioRead(bool hold) {
  {
    std::lock_guard<std::mutex> lock(Hold().mutex);
    Hold().held = hold;
  }
  Hold().cv.notify_all();
}
#endif

int RecorderThread::WaitFor(int ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  bool done = cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return done_; });
  hold.unlock();
  if (!done) return kWaitTimeout;
  Join();
  return 0;
}

void Recording::Wake() {
  {
    std::lock_guard<std::mutex> hold(wakeMutex);
    ++wakeSeq;
  }
  wakeCv.notify_all();
}

int Recording::AudioQueueSize() {
  if (!audioQueueReady) return 0;
  std::lock_guard<std::mutex> hold(audioLock);
  return audioQueue ? av_audio_fifo_size(audioQueue) : 0;
}

Recording::~Recording() {
  // Every thread has ended before anything it used is freed.
  recordStop = terminate = videoStop = audioStop = true;
  Wake();
  screenThread.Join();
  audioThread.Join();
  recordThread.Join();
  if (output) {
    if (headerWritten && !trailerWritten) av_write_trailer(output);
    if (fileOpened) avio_closep(&output->pb);
    avformat_free_context(output);
    output = nullptr;
  }
  if (headerWritten == false && fileOpened) std::remove(fileName.c_str());
  avcodec_free_context(&videoEncoder);
  avcodec_free_context(&audioEncoder);
  avcodec_free_context(&videoDecoder);
  avcodec_free_context(&audioDecoder);
  if (screenInput) avformat_close_input(&screenInput);
  if (micInput) avformat_close_input(&micInput);
  if (audioQueue) av_audio_fifo_free(audioQueue);
}

CInterviewRecord::CInterviewRecord() { avdevice_register_all(); }

int CInterviewRecord::Failure() {
  std::unique_lock<std::mutex> api(apiMutex_, std::try_to_lock);
  if (!api.owns_lock()) return 0;
  const int error = current_ ? current_->writeError.load() : lastFailure_;
  return error != 0 ? CLIPWELL_WRITE_FAILED : 0;
}

CInterviewRecord::~CInterviewRecord() {
  std::lock_guard<std::mutex> api(apiMutex_);
  if (started_) StopLocked();
  LeaveStuck(kEndWaitMs);
}

void CInterviewRecord::LeaveStuck(int boundMs) {
  // Never destroyed: a recording left here is still used by its stuck thread when the
  // process's static objects go, and stays reachable for the leak checkers.
  static auto* left = new std::list<std::unique_ptr<Recording>>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  auto leftMs = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  if (current_) lingering_.push_back(std::move(current_));
  for (auto& rec : lingering_) {
    rec->recordStop = rec->terminate = rec->videoStop = rec->audioStop = true;
    rec->Wake();
  }
  while (!lingering_.empty()) {
    std::unique_ptr<Recording> rec = std::move(lingering_.front());
    lingering_.pop_front();
    // Each wait joins a thread that ended, so only a stuck one is left unjoined.
    const bool screen = rec->screenThread.WaitFor(leftMs()) == 0;
    const bool audio = rec->audioThread.WaitFor(leftMs()) == 0;
    const bool record = rec->recordThread.WaitFor(leftMs()) == 0;
    if (screen && audio && record) continue;  // freed here: the file is closed
    LogPrint(
        "CInterviewRecord end: threads still running (screen %d audio %d record %d) are "
        "left to the process's end ",
        !screen, !audio, !record);
    left->push_back(std::move(rec));
  }
}

void CInterviewRecord::ReapFinished() {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    Recording& r = **it;
    if (r.screenThread.WaitFor(0) == 0 && r.audioThread.WaitFor(0) == 0 &&
        r.recordThread.WaitFor(0) == 0) {
      it = lingering_.erase(it);  // joins what is left
    } else {
      ++it;
    }
  }
}

int CInterviewRecord::EndLingering(int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    Recording& r = **it;
    r.recordStop = r.terminate = r.videoStop = r.audioStop = true;
    r.Wake();
    const struct {
      RecorderThread* thread;
      const char* name;
      int code;  // the capture or file that thread still holds
    } threads[] = {{&r.audioThread, "audio", CLIPWELL_MICROPHONE_FAILED},
                   {&r.screenThread, "video", CLIPWELL_SCREEN_FAILED},
                   {&r.recordThread, "record", CLIPWELL_OUTPUT_FAILED}};
    for (const auto& t : threads) {
      if (t.thread->WaitFor(left()) != 0) {
        LogPrint("StartRecord the last recording's %s thread has not ended within %d ms ", t.name,
                 boundMs);
        return t.code;
      }
    }
    it = lingering_.erase(it);  // all three joined: frees what they used
  }
  return CLIPWELL_OK;
}

int CInterviewRecord::Start(const char* filePath, const char* audioDevice) {
  std::lock_guard<std::mutex> api(apiMutex_);
  CopyTruncated(audioDevice_, sizeof audioDevice_, audioDevice);
  CopyTruncated(fileName_, sizeof fileName_, filePath);
  LogPrint("StartRecord filename = %s && audio device = %s ", fileName_, audioDevice_);

  if (started_) {
    // One recording at a time: the running one is closed before the next begins.
    LogPrint("StartRecord a recording runs, stop it first ");
    StopLocked();
  }
  // A recording whose threads outlived the last stop ends before this one touches anything;
  // one that does not end within the bound fails this start.
  if (int busy = EndLingering(kLingerWaitMs); busy != CLIPWELL_OK) return busy;

  lastFailure_ = 0;
  auto rec = std::make_unique<Recording>();
  rec->fileName = fileName_;
  if (OpenVideoCapture(*rec) != 0) {
    LogPrint("OpenVideoCapture failed ");
    return CLIPWELL_SCREEN_FAILED;
  }
  if (OpenAudioCapture(*rec) != 0) {
    LogPrint("OpenAudioCapture failed ");
    return CLIPWELL_MICROPHONE_FAILED;
  }
  if (OpenFileOutput(*rec) != 0) {
    LogPrint("OpenFileOutput failed ");
    return CLIPWELL_OUTPUT_FAILED;
  }
  Recording* r = rec.get();
  // Pictures and samples captured while the inputs were being opened are not part of it.
  r->startTime = av_gettime();
  try {
    r->videoStop = false;
    r->screenThread.Start([r] { ScreenCapThreadProc(r); });
  } catch (const std::system_error&) {
    LogPrint("resume video capture thread failed");
    return CLIPWELL_SCREEN_THREAD_FAILED;  // rec's destructor stops and frees everything
  }
  try {
    r->audioStop = false;
    r->audioThread.Start([r] { AudioCapThreadProc(r); });
  } catch (const std::system_error&) {
    LogPrint("resume audio capture thread failed");
    return CLIPWELL_AUDIO_THREAD_FAILED;
  }
  try {
    r->recordStop = false;
    r->terminate = false;
    r->recordThread.Start([r] { RecordThreadProc(r); });
  } catch (const std::system_error&) {
    LogPrint("resume record thread failed");
    return CLIPWELL_RECORD_THREAD_FAILED;
  }
  current_ = std::move(rec);
  started_ = true;
  LogPrint("start record successful ");
  return CLIPWELL_OK;
}

void CInterviewRecord::Stop() {
  std::lock_guard<std::mutex> api(apiMutex_);
  StopLocked();
}

void CInterviewRecord::StopLocked() {
  if (!started_ || !current_) {
    LogPrint("StopRecord record not start ");
    return;
  }
  Recording& r = *current_;
  r.stopTime = av_gettime();
  if (r.audioThread.running()) {
    LogPrint("StopRecord stop audio capture begin ");
    r.audioStop = true;
    int ret = r.audioThread.WaitFor(800);
    LogPrint("StopRecord stop audio capture end ret = %d ", ret);
  }
  if (r.screenThread.running()) {
    LogPrint("stop video capture begin");
    r.videoStop = true;
    int ret = r.screenThread.WaitFor(2000);
    LogPrint("StopRecord stop video capture end ret = %d ", ret);
  }
  r.recordStop = true;
  r.Wake();
  if (r.recordThread.running()) {
    LogPrint("StopRecord stop record capture begin ");
    if (r.recordThread.WaitFor(4000) != 0) {
      LogPrint("StopRecord stop record capture timeout terminal begin ");
      r.terminate = true;
      r.Wake();
      int ret = r.recordThread.WaitFor(800);
      LogPrint("StopRecord stop record capture timeout terminal end ret = %d ", ret);
    }
  }
  lastFailure_ = r.writeError;
  // Threads that are still running keep their recording until they end; the next start waits
  // for them, so it never shares a file or a device with them.
  lingering_.push_back(std::move(current_));
  ReapFinished();
  started_ = false;
  LogPrint("StopRecord end ");
}

int CInterviewRecord::OpenVideoCapture(Recording& r) {
  const AVInputFormat* grab = av_find_input_format("x11grab");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "framerate", "8", 0);
  // The empty name is the display of $DISPLAY.
  int ret =
      grab ? avformat_open_input(&r.screenInput, "", grab, &options) : AVERROR_DEMUXER_NOT_FOUND;
  av_dict_free(&options);
  if (ret != 0) {
    LogPrint("Couldn't open input stream.（无法打开输入流)");
    return -1;
  }
  if (avformat_find_stream_info(r.screenInput, nullptr) < 0) {
    LogPrint("Couldn't find stream information.（无法获取视频流信息");
    return -1;
  }
  if (r.screenInput->nb_streams < 1 ||
      r.screenInput->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    LogPrint("stream information not a video [desktop]");
    return -1;
  }
  AVStream* s = r.screenInput->streams[0];
  if (!avcodec_find_decoder(s->codecpar->codec_id)) {
    LogPrint("Codec not found  video decoder ");
    return -1;
  }
  r.videoDecoder = OpenDecoder(s);
  if (!r.videoDecoder) {
    LogPrint("Could not open codec.（无法打开解码器）");
    return -1;
  }
  r.desktopFrameSize = av_image_get_buffer_size(r.videoDecoder->pix_fmt, r.videoDecoder->width,
                                                r.videoDecoder->height, 1);
  r.scaledFrameSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, kScaledWidth, kScaledHeight, 1);
  r.videoRing.assign(static_cast<size_t>(r.scaledFrameSize) * kVideoQueuePictures, 0);
  return 0;
}

int CInterviewRecord::OpenAudioCapture(Recording& r) {
  LogPrint(" OpenAudioCapture start");
  // The name reaches the PulseAudio input only as the name of a source.
  LogPrint("<%s>:%s", "CInterviewRecord::OpenAudioCapture", audioDevice_);
  const AVInputFormat* pulse = av_find_input_format("pulse");
  // The sound server hands samples over in fragments of its own choosing, up to seconds long,
  // unless asked for small ones: then the sound reaches the file up to the stop and the
  // capture times stay close to the read times.
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "sample_rate", kMicRate, 0);
  av_dict_set_int(&options, "channels", kMicChannels, 0);
  av_dict_set_int(&options, "fragment_size", kMicFragmentBytes, 0);
  int ret = pulse ? avformat_open_input(&r.micInput, audioDevice_, pulse, &options)
                  : AVERROR_DEMUXER_NOT_FOUND;
  av_dict_free(&options);
  if (ret != 0) {
    LogPrint("Couldn't open input stream :%d", ret);
    return -1;
  }
  ret = avformat_find_stream_info(r.micInput, nullptr);
  if (ret < 0) {
    LogPrint(" avformat_find_stream_info failed ret = %d ", ret);
    return -1;
  }
  if (r.micInput->nb_streams < 1 ||
      r.micInput->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    LogPrint("Couldn't find video stream information.（无法获取音频流信息)");
    return -1;
  }
  if (!avcodec_find_decoder(r.micInput->streams[0]->codecpar->codec_id)) {
    LogPrint(" avcodec_find_decoder null ");
    return -1;
  }
  r.audioDecoder = OpenDecoder(r.micInput->streams[0]);
  if (!r.audioDecoder) {
    LogPrint("can not find or open audio decoder!");
    return -1;
  }
  LogPrint("OpenAudioCapture success.");
  return 0;
}

int CInterviewRecord::OpenFileOutput(Recording& r) {
  LogPrint(" OpenFileOutput start ");
  int ret = avformat_alloc_output_context2(&r.output, nullptr, nullptr, fileName_);
  if (ret < 0 || !r.output) {
    LogPrint(" avformat_alloc_output_context2 [file format mp4] ret = %d ", ret);
    return -1;
  }
  const AVOutputFormat* format = r.output->oformat;
  const bool globalHeader = format->flags & AVFMT_GLOBALHEADER;

  if (r.screenInput->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    r.outVideoIndex = 0;
    const AVOutputFormat* guessed = av_guess_format(nullptr, fileName_, nullptr);
    if (!guessed) {
      LogPrint(" av_guess_format null video");
      return -1;
    }
    if (guessed->video_codec != AV_CODEC_ID_H264) {
      LogPrint("av_guess_format video codec not 264 ");
      return -1;
    }
    AVStream* stream = avformat_new_stream(r.output, nullptr);
    if (!stream) {
      LogPrint("can not new stream for output!");
      return -1;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
      LogPrint(" OpenFileOutput  -- avcodec_find_encoder  can not find the encoder!");
      return -1;
    }
    AVCodecContext* c = r.videoEncoder = avcodec_alloc_context3(codec);
    if (!c) return -1;
    c->codec_id = AV_CODEC_ID_H264;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->width = kScaledWidth;
    c->height = kScaledHeight;
    c->time_base = AVRational{1, kFrameRate};
    c->framerate = AVRational{kFrameRate, 1};
    c->bit_rate = 200000;
    c->bit_rate_tolerance = 300000;
    c->rc_min_rate = 100000;
    c->rc_max_rate = 300000;
    c->rc_buffer_size = 300000;
    c->rc_initial_buffer_occupancy = 450000;
    c->gop_size = 200;
    c->max_b_frames = 0;
    c->qmin = 15;
    c->qmax = 35;
    c->max_qdiff = 4;
    c->me_range = 16;
    c->qcompress = 0;
    // One thread: at 8 pictures a second it keeps up easily, and slice threads cost more
    // processor time (their hand-offs and the extra slices) than they save here.
    c->thread_count = 1;
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "fast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    ret = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (ret < 0) {
      LogPrint("OpenFileOutput -- avcodec_open2 can not open the encoder :%d", ret);
      return -1;
    }
    stream->time_base = c->time_base;
    avcodec_parameters_from_context(stream->codecpar, c);
  }

  if (r.micInput->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    r.outAudioIndex = 1;
    AVStream* stream = avformat_new_stream(r.output, nullptr);
    if (!stream) {
      LogPrint(" OpenFileOutput  avformat_new_stream  fail ");
      return -1;
    }
    const AVCodec* codec = avcodec_find_encoder(format->audio_codec);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) {
      LogPrint(" avcodec_open2 failed [audio] [fileformat mp4] ret = %d ",
               AVERROR_ENCODER_NOT_FOUND);
      return -1;
    }
    r.audioEncoder = c;
    c->sample_rate = r.audioDecoder->sample_rate;
    if (r.audioDecoder->ch_layout.nb_channels > 0 &&
        r.audioDecoder->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_copy(&c->ch_layout, &r.audioDecoder->ch_layout);
    } else {
      c->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    }
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : r.audioDecoder->sample_fmt;
    c->time_base = AVRational{1, c->sample_rate};
    stream->time_base = c->time_base;
    LogPrint("simple rate = %d && simple ch = %d [audio] [fileformat mp4] ", c->sample_rate,
             c->ch_layout.nb_channels);
    stream->codecpar->codec_tag = 0;
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0) {
      LogPrint(" avcodec_open2 failed [audio] [fileformat mp4] ret = %d ", ret);
      return -1;
    }
    avcodec_parameters_from_context(stream->codecpar, c);
  }

  if (!(format->flags & AVFMT_NOFILE)) {
    // Made the user's alone first; the open below keeps that mode.
    if (FILE* made = platform::OpenPrivateFile(fileName_, "ab")) std::fclose(made);
    ret = avio_open(&r.output->pb, fileName_, AVIO_FLAG_WRITE);
    if (ret < 0) {
      LogPrint(" avio_open can not open output file handle!   %d", ret);
      return -1;
    }
    r.fileOpened = true;
  }
  // A fragmented mp4, one fragment a second: what reached the disk plays even when the
  // recording ends without its trailer (a full disk, a killed process).
  AVDictionary* muxOptions = nullptr;
  av_dict_set(&muxOptions, "movflags", "empty_moov+delay_moov+default_base_moof", 0);
  av_dict_set(&muxOptions, "frag_duration", "1000000", 0);
  r.output->flush_packets = 1;
  ret = avformat_write_header(r.output, &muxOptions);
  av_dict_free(&muxOptions);
  if (ret < 0) {
    LogPrint("can not write the header of the output file!  %d", ret);
    return -1;
  }
  r.headerWritten = true;
  r.goodSize = r.output->pb ? avio_tell(r.output->pb) : 0;
  LogPrint(" OpenFileOutput end ");
  return 0;
}

void CInterviewRecord::ScreenCapThreadProc(Recording* r) {
  int64_t skipped = 0;
  int dropped = 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  SwsContext* scaler = nullptr;  // kept while the desktop keeps its size and format
  HalfScaler halfScaler;
  int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;
  // A picture's timestamp is its capture time in 1/8 s ticks, counted from the first picture's
  // capture time (so the grabber's own jitter does not move pictures between ticks) and
  // offset by the ticks that passed between the start and that first picture. The first
  // picture is shown from the start. A picture late enough to share the tick of the one
  // before it is skipped, so a loaded machine drops pictures but never stretches the video.
  int64_t firstAt = -1, firstTick = 0, lastTick = -1;
  while (pkt && picture && !r->videoStop) {
    int ret = av_read_frame(r->screenInput, pkt);
    if (ret < 0) {
      LogPrint("ScreenCapThreadProc not get video frame ret = %d", ret);
      SleepMs(50);
      continue;
    }
    if (pkt->stream_index != 0) {
      av_packet_unref(pkt);
      SleepMs(1);
      continue;
    }
    const int64_t at =
        pkt->pts != AV_NOPTS_VALUE
            ? av_rescale_q(pkt->pts, r->screenInput->streams[0]->time_base, AV_TIME_BASE_Q)
            : av_gettime();
    if (at < r->startTime || at >= r->stopTime) {
      av_packet_unref(pkt);
      continue;
    }
    int64_t tick = 0;
    if (firstAt >= 0)
      tick = firstTick + av_rescale_rnd(at - firstAt, kFrameRate, AV_TIME_BASE, AV_ROUND_NEAR_INF);
    if (tick <= lastTick) {
      av_packet_unref(pkt);
      ++skipped;
      LogPrint("ScreenCapThreadProc skip frame  %" PRId64, skipped);
      continue;
    }
    ret = avcodec_send_packet(r->videoDecoder, pkt);
    av_packet_unref(pkt);
    if (ret < 0) {
      LogPrint("ScreenCapThreadProc avcodec_decode_video2 failed ret = %d", ret);
      SleepMs(100);
      continue;
    }
    ret = avcodec_receive_frame(r->videoDecoder, picture);
    if (ret == AVERROR(EAGAIN)) {
      ++skipped;
      SleepMs(50);
      LogPrint("ScreenCapThreadProc skip frame  %" PRId64, skipped);
      continue;
    }
    if (ret < 0) {
      LogPrint("ScreenCapThreadProc avcodec_decode_video2 failed ret = %d", ret);
      SleepMs(100);
      continue;
    }
    // A desktop of twice the recorded size in the X server's byte order goes through our own
    // 2:1 sinc scaler, which costs a fraction of the general one; any other through that.
    const bool halve = (picture->format == AV_PIX_FMT_BGR0 || picture->format == AV_PIX_FMT_BGRA) &&
                       picture->width == 2 * kScaledWidth && picture->height == 2 * kScaledHeight &&
                       picture->data[0] && picture->linesize[0] > 0;
    // Our own check: the library's cached-context comparison does not hold for every source
    // format and would build the sinc filter again for each picture.
    if (!halve && (!scaler || picture->width != scalerWidth || picture->height != scalerHeight ||
                   picture->format != scalerFormat)) {
      sws_freeContext(scaler);
      const auto format = static_cast<AVPixelFormat>(picture->format);
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
      // A desktop picture has a colour sample on every line, but the scaled one keeps one for
      // every fourth line of a 1080-line desktop: the sinc filter then reads every other line
      // of colour, which costs the scaler a third less and leaves the brightness as it is.
      int flags = SWS_SINC;
      if (desc && desc->log2_chroma_h == 0 && picture->height >= 2 * kScaledHeight)
        flags |= 1 << SWS_SRC_V_CHR_DROP_SHIFT;
      scaler = sws_getContext(picture->width, picture->height, format, kScaledWidth, kScaledHeight,
                              AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
      scalerWidth = picture->width;
      scalerHeight = picture->height;
      scalerFormat = picture->format;
    }
    if (!halve && !scaler) {
      av_frame_unref(picture);
      SleepMs(50);
      continue;
    }
    if (r->videoCount.load() >= kVideoQueuePictures) {
      ++dropped;
      av_frame_unref(picture);
      SleepMs(50);
      LogPrint("ScreenCapThreadProc drop frame  %d", dropped);
      continue;
    }
    // Only this thread appends, so the slot past the tail stays free while it is scaled into.
    int slot = 0;
    {
      std::lock_guard<std::mutex> hold(r->videoLock);
      slot = (r->videoHead + r->videoCount) % kVideoQueuePictures;
    }
    uint8_t* data[4];
    int lines[4];
    av_image_fill_arrays(data, lines,
                         r->videoRing.data() + static_cast<size_t>(slot) * r->scaledFrameSize,
                         AV_PIX_FMT_YUV420P, kScaledWidth, kScaledHeight, 1);
    if (halve)
      halfScaler.Scale(picture->data[0], picture->linesize[0], picture->width, picture->height,
                       data, lines);
    else
      sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, data, lines);
    av_frame_unref(picture);
    if (firstAt < 0) {
      firstAt = at;
      firstTick = av_rescale_rnd(at - r->startTime, kFrameRate, AV_TIME_BASE, AV_ROUND_DOWN);
    }
    lastTick = tick;
    {
      std::lock_guard<std::mutex> hold(r->videoLock);
      r->videoTicks[slot] = tick;
      ++r->videoCount;
    }
    r->Wake();
  }
  LogPrint("ScreenCapThreadProc finish skip frame =  %" PRId64 " && selfdrop = %d ", skipped,
           dropped);
  sws_freeContext(scaler);
  av_frame_free(&picture);
  av_packet_free(&pkt);
}

void CInterviewRecord::AudioCapThreadProc(Recording* r) {
  int64_t skipped = 0;
  int dropped = 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* converted = av_frame_alloc();
  SwrContext* resampler = nullptr;
  AVCodecContext* enc = r->audioEncoder;
  const AVRational inputBase = r->micInput->streams[0]->time_base;
  const int64_t start = r->startTime;
  // The samples form one unbroken stream: once the sample taken at the start is found, the
  // n-th kept sample was taken n / rate later, and the stop falls on a sample count. So the
  // sound lasts exactly from start to stop, however late the thread reads it.
  bool keeping = false;
  int64_t kept = 0;
  auto samplesUntilStop = [&](int64_t stop) {
    return av_rescale(stop - start, enc->sample_rate, AV_TIME_BASE);
  };
  bool failed = !pkt || !frame || !converted;
  while (!failed) {
#ifdef CLIPWELL_TEST_HOOKS
    WaitWhileAudioReadHeld();
#endif
    if (r->audioStop) {
      // Stopped: go on until the samples up to the stop are in, within a limit.
      const int64_t stop = r->stopTime;
      if (stop == INT64_MAX || (keeping && kept >= samplesUntilStop(stop)) ||
          av_gettime() > stop + kAudioTailLimitUs)
        break;
    }
    int ret = av_read_frame(r->micInput, pkt);
    if (ret < 0) {
      SleepMs(30);
      continue;
    }
    // A block handed over now ended by now at the latest: that bounds the input's timestamps,
    // which run ahead while the server has not yet told the input its latency.
    const int64_t readTime = av_gettime();
    ret = avcodec_send_packet(r->audioDecoder, pkt);
    av_packet_unref(pkt);
    if (ret < 0) {
      LogPrint("AudioCapThreadProc avcodec_decode_audio4 failed ret = %d ", ret);
      break;
    }
    bool gotFrame = false;
    while ((ret = avcodec_receive_frame(r->audioDecoder, frame)) == 0) {
      gotFrame = true;
      // Until the start is found, samples taken before it are left out.
      int first = 0;
      if (!keeping && frame->sample_rate > 0) {
        int64_t at = readTime - av_rescale(frame->nb_samples, AV_TIME_BASE, frame->sample_rate);
        if (frame->pts != AV_NOPTS_VALUE)
          at = std::min(at, av_rescale_q(frame->pts, inputBase, AV_TIME_BASE_Q));
        first = static_cast<int>(std::clamp<int64_t>(
            av_rescale(start - at, frame->sample_rate, AV_TIME_BASE), 0, frame->nb_samples));
      }
      // The encoder takes its own sample format; convert before queuing.
      converted->format = enc->sample_fmt;
      converted->sample_rate = enc->sample_rate;
      av_channel_layout_copy(&converted->ch_layout, &enc->ch_layout);
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        int n = frame->ch_layout.nb_channels;
        av_channel_layout_uninit(&frame->ch_layout);
        av_channel_layout_default(&frame->ch_layout, n);
      }
      if (!resampler) {
        if (swr_alloc_set_opts2(&resampler, &enc->ch_layout, enc->sample_fmt, enc->sample_rate,
                                &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(resampler) < 0) {
          LogPrint("AudioCapThreadProc swr_init failed ");
          failed = true;
          break;
        }
      }
      ret = swr_convert_frame(resampler, converted, frame);
      av_frame_unref(frame);
      if (ret < 0) {
        LogPrint("AudioCapThreadProc avcodec_decode_audio4 failed ret = %d ", ret);
        failed = true;
        break;
      }
      if (!r->audioQueueReady) {
        const int room = std::max(kAudioQueueFrames * std::max(converted->nb_samples, 1024),
                                  kAudioQueueSeconds * enc->sample_rate);
        std::lock_guard<std::mutex> hold(r->audioLock);
        r->audioQueue = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, room);
        if (!r->audioQueue) {
          failed = true;
          break;
        }
        r->audioQueueReady = true;
      }
      first = std::min(first, converted->nb_samples);
      int end = converted->nb_samples;
      if (first < end) keeping = true;
      if (const int64_t stop = r->stopTime; stop != INT64_MAX)
        end = static_cast<int>(
            std::clamp<int64_t>(first + samplesUntilStop(stop) - kept, first, end));
      if (first < end) {
        uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
        const bool planar = av_sample_fmt_is_planar(enc->sample_fmt);
        const int channels = enc->ch_layout.nb_channels;
        const int step = av_get_bytes_per_sample(enc->sample_fmt) * (planar ? 1 : channels);
        for (int p = 0; p < (planar ? channels : 1) && p < AV_NUM_DATA_POINTERS; ++p)
          planes[p] = converted->extended_data[p] + static_cast<size_t>(first) * step;
        // Samples dropped for want of room still count: what follows keeps its time.
        kept += end - first;
        std::lock_guard<std::mutex> hold(r->audioLock);
        if (av_audio_fifo_space(r->audioQueue) < end - first) {
          ++dropped;
        } else {
          av_audio_fifo_write(r->audioQueue, reinterpret_cast<void**>(planes), end - first);
        }
      }
      av_frame_unref(converted);
      r->Wake();
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF && ret < 0 && !failed) {
      LogPrint("AudioCapThreadProc avcodec_decode_audio4 failed ret = %d ", ret);
      break;
    }
    if (!gotFrame) {
      ++skipped;
      SleepMs(30);
    }
  }
  LogPrint("AudioCapThreadProc finish skip frame =  %" PRId64 " && selfdrop = %d ", skipped,
           dropped);
  // The record thread stops waiting for samples that will never come.
  r->audioEnded = true;
  r->Wake();
  swr_free(&resampler);
  av_frame_free(&converted);
  av_frame_free(&frame);
  av_packet_free(&pkt);
}

void CInterviewRecord::RecordThreadProc(Recording* r) {
  AVCodecContext* venc = r->videoEncoder;
  AVCodecContext* aenc = r->audioEncoder;
  const int n = (aenc && aenc->frame_size > 0) ? aenc->frame_size : 1024;
  int64_t audioCounter = 0;
  AVFrame* vframe = av_frame_alloc();
  AVFrame* aframe = av_frame_alloc();
  AVPacket* heldVideo = av_packet_alloc();
  uint64_t seenSeq = 0;
  while (!r->terminate && vframe && aframe && heldVideo) {
    {
      std::lock_guard<std::mutex> hold(r->wakeMutex);
      seenSeq = r->wakeSeq;
    }
    if (r->writeError) {
      // Nothing more can go into the file: the capture ends too, and the file keeps its
      // fragments written so far.
      r->videoStop = true;
      r->audioStop = true;
      break;
    }
    const bool stopping = r->recordStop;
    const int queuedPictures = r->videoCount;
    const int queuedSamples = r->AudioQueueSize();
    // After a stop nothing more comes once the audio thread has the samples up to the stop.
    const bool inputDone = stopping && (!aenc || r->audioEnded);
    if (inputDone && queuedPictures < 1 && queuedSamples < 1) {
      LogPrint("audio size = %d && video size = %d  结束录制;", queuedSamples,
               queuedPictures * r->scaledFrameSize);
      break;
    }
    bool worked = false;
    const bool videoReady = venc && queuedPictures >= 1;
    // The last few samples make a short final frame.
    const bool audioReady = aenc && (queuedSamples >= n || (inputDone && queuedSamples > 0));
    int64_t nextTick = 0;
    if (videoReady) {
      std::lock_guard<std::mutex> hold(r->videoLock);
      nextTick = r->videoTicks[r->videoHead];
    }
    // Earlier timestamp first; a stream with nothing queued never holds the other back.
    const bool videoNext =
        videoReady && (!audioReady || av_compare_ts(nextTick, venc->time_base, audioCounter * n,
                                                    aenc->time_base) <= 0);
    if (videoNext) {
      int slot;
      {
        std::lock_guard<std::mutex> hold(r->videoLock);
        slot = r->videoHead;
      }
      // The encoder reads the picture where it is queued (it copies it into its own frames
      // while encoding); the slot is released once the encoder is done with it.
      av_frame_unref(vframe);
      vframe->format = AV_PIX_FMT_YUV420P;
      vframe->width = kScaledWidth;
      vframe->height = kScaledHeight;
      uint8_t* picture = r->videoRing.data() + static_cast<size_t>(slot) * r->scaledFrameSize;
      vframe->buf[0] = av_buffer_create(
          picture, r->scaledFrameSize, [](void*, uint8_t*) {}, nullptr, 0);
      int ret = vframe->buf[0]
                    ? av_image_fill_arrays(vframe->data, vframe->linesize, picture,
                                           AV_PIX_FMT_YUV420P, kScaledWidth, kScaledHeight, 1)
                    : AVERROR(ENOMEM);
      if (ret >= 0) {
        vframe->pts = nextTick;
        ret = EncodeAndWrite(r, venc, r->outVideoIndex, vframe, "video", heldVideo);
      }
      av_frame_unref(vframe);
      {
        std::lock_guard<std::mutex> hold(r->videoLock);
        r->videoHead = (r->videoHead + 1) % kVideoQueuePictures;
        --r->videoCount;
      }
      if (ret < 0) {
        LogPrint("<%s>avcodec_encode_video2  :failed ret = %d ",
                 "CInterviewRecord::RecordThreadProc", ret);
        SleepMs(30);
      }
      worked = true;
    } else if (audioReady) {
      const int take = std::min(queuedSamples, n);
      av_frame_unref(aframe);
      aframe->nb_samples = take;
      aframe->format = aenc->sample_fmt;
      aframe->sample_rate = aenc->sample_rate;
      av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
      int ret = av_frame_get_buffer(aframe, 0);
      if (ret >= 0) {
        std::lock_guard<std::mutex> hold(r->audioLock);
        av_audio_fifo_read(r->audioQueue, reinterpret_cast<void**>(aframe->extended_data), take);
      }
      if (ret >= 0) {
        aframe->pts = audioCounter * n;
        ret = EncodeAndWrite(r, aenc, r->outAudioIndex, aframe, "audio");
      }
      if (ret < 0)
        LogPrint("<%s>avcodec_encode_audio2  :failed ret = %d ",
                 "CInterviewRecord::RecordThreadProc", ret);
      ++audioCounter;
      worked = true;
    }
    if (!worked) {
      // Nothing to encode yet: sleep until a capture thread queues something or a stop comes.
      std::unique_lock<std::mutex> hold(r->wakeMutex);
      r->wakeCv.wait_for(hold, std::chrono::milliseconds(200),
                         [&] { return r->wakeSeq != seenSeq || r->terminate.load(); });
    }
  }
  LogPrint("RecordThreadProc finish buf audio size = %d && video size = %d ", r->AudioQueueSize(),
           r->videoCount.load() * r->scaledFrameSize);
  // Delayed packets belong in the file too; the last picture lasts until the stop.
  if (venc && heldVideo && !r->writeError) {
    EncodeAndWrite(r, venc, r->outVideoIndex, nullptr, "video", heldVideo);
    if (heldVideo->data) {
      int64_t stop = r->stopTime;
      if (stop == INT64_MAX) stop = av_gettime();
      const int64_t end = av_rescale_q(stop - r->startTime, AV_TIME_BASE_Q,
                                       r->output->streams[r->outVideoIndex]->time_base);
      if (heldVideo->pts != AV_NOPTS_VALUE)
        heldVideo->duration = std::max<int64_t>(end - heldVideo->pts, 1);
      WritePacket(r, heldVideo, "video");
    }
  }
  if (aenc && !r->writeError) EncodeAndWrite(r, aenc, r->outAudioIndex, nullptr, "audio");
  int ret = av_write_trailer(r->output);
  r->trailerWritten = true;
  if (ret < 0) {
    LogPrint("RecordThreadProc av_write_trailer failed ret = %d ", ret);
    NoteWriteError(r, ret);
  }
  if (r->fileOpened) {
    ret = avio_closep(&r->output->pb);
    r->fileOpened = false;
    if (ret < 0) {
      LogPrint("RecordThreadProc close file failed ret = %d ", ret);
      NoteWriteError(r, ret);
    }
  }
  if (const int error = r->writeError) {
    // A fragment cut short by the failure would end the file in a broken packet.
    if (r->goodSize > 0 && ::truncate(r->fileName.c_str(), r->goodSize) != 0)
      LogPrint("RecordThreadProc cannot cut the file back to %" PRId64 " bytes ", r->goodSize);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    LogPrint("RecordThreadProc the file could not be written, the recording ended: %s (%d) ", text,
             error);
  }
  av_packet_free(&heldVideo);
  av_frame_free(&vframe);
  av_frame_free(&aframe);
  LogPrint("RecordThreadProc finish m_termianl end ");
}

}  // namespace clipwell
