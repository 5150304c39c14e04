// The recorder object behind the two exports: one recording at a time, three threads each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace clipwell {

constexpr int kScaledWidth = 960;
constexpr int kScaledHeight = 540;
constexpr int kFrameRate = 8;
constexpr int kVideoQueuePictures = 16;
constexpr int kAudioQueueFrames = 20;

// A thread with a done flag, so its owner can wait for it with a time limit and join it later.
class RecorderThread {
 public:
  ~RecorderThread() { Join(); }
  // Throws std::system_error when the thread cannot be made.
  template <typename F>
  void Start(F body) {
    done_ = false;
    thread_ = std::thread([this, body]() mutable {
      body();
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
      cv_.notify_all();
    });
  }
  bool running() const { return thread_.joinable(); }
  // 0 when the thread ended within `ms`, 258 (a time-out) otherwise.
  int WaitFor(int ms);
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = true;
};

// Everything one recording owns. Freed only after its three threads are joined.
struct Recording {
  ~Recording();

  // Stop flags: written by the exports, read by the threads once per turn.
  std::atomic<bool> recordStop{true};
  // The record thread finishes at once (a stop whose wait ran out); queued data is dropped.
  std::atomic<bool> terminate{false};
  std::atomic<bool> videoStop{true};
  std::atomic<bool> audioStop{true};
  std::atomic<bool> audioEnded{false};  // the audio thread ended; no more samples will come
  // The file holds what was captured between these two wall-clock times (microseconds): both
  // streams start at the start and end at the stop, whatever the load did to the threads.
  std::atomic<int64_t> startTime{0};
  std::atomic<int64_t> stopTime{INT64_MAX};
  // The first failed write into the file (an FFmpeg error code), 0 while every write succeeds.
  // It ends the recording: the file keeps what was written before it.
  std::atomic<int> writeError{0};
  // Bytes of the file after the last write that succeeded: each write hands whole fragments
  // to the file, so a failed one is cut back to here and the file ends on a whole fragment.
  int64_t goodSize = 0;

  AVFormatContext* screenInput = nullptr;
  AVCodecContext* videoDecoder = nullptr;
  AVFormatContext* micInput = nullptr;
  AVCodecContext* audioDecoder = nullptr;
  AVFormatContext* output = nullptr;
  AVCodecContext* videoEncoder = nullptr;
  AVCodecContext* audioEncoder = nullptr;
  bool fileOpened = false;
  bool headerWritten = false;
  bool trailerWritten = false;
  std::string fileName;

  int desktopFrameSize = 0;
  int scaledFrameSize = 0;
  int outVideoIndex = 0;
  int outAudioIndex = -1;

  // Video queue: a ring of scaled 960x540 YUV420P pictures, each with its timestamp in the
  // encoder's 1/8 s time base, taken from the capture clock.
  std::mutex videoLock;
  std::vector<uint8_t> videoRing;
  int64_t videoTicks[kVideoQueuePictures] = {};
  int videoHead = 0;
  std::atomic<int> videoCount{0};

  // Audio queue: samples already in the encoder's format, made on the first decoded frame.
  std::mutex audioLock;
  AVAudioFifo* audioQueue = nullptr;
  std::atomic<bool> audioQueueReady{false};

  // The record thread sleeps here while nothing can be encoded.
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  uint64_t wakeSeq = 0;
  void Wake();

  RecorderThread screenThread, audioThread, recordThread;

  int AudioQueueSize();
};

class CInterviewRecord {
 public:
  CInterviewRecord();
  virtual ~CInterviewRecord();

  int Start(const char* filePath, const char* audioDevice);
  // Keeps everything captured up to the stop, however the caller asks to stop.
  void Stop();
  // CLIPWELL_WRITE_FAILED once the file of the recording started last could not be written
  // (that ended the recording), else 0. Never blocks: 0 while a start or stop runs.
  int Failure();

 private:
  int OpenVideoCapture(Recording& r);
  int OpenAudioCapture(Recording& r);
  int OpenFileOutput(Recording& r);
  void StopLocked();
  void ReapFinished();  // frees the earlier recordings whose threads have all ended
  // Waits up to `boundMs` for the threads of earlier recordings and frees those that ended;
  // CLIPWELL_OK, or the result code of the capture a thread still holds.
  int EndLingering(int boundMs);
  // The recorder's end with its library or process: gives every recording's threads up to
  // `boundMs` together; a recording whose threads all ended is freed, one with a thread that
  // is still stuck is left to the process's end, neither joined nor freed.
  void LeaveStuck(int boundMs);

  static void ScreenCapThreadProc(Recording* r);
  static void AudioCapThreadProc(Recording* r);
  static void RecordThreadProc(Recording* r);

  std::mutex apiMutex_;  // one export at a time
  char audioDevice_[129] = {};
  char fileName_[1024] = {};
  bool started_ = false;
  int lastFailure_ = 0;  // of the recording stopped last
  std::unique_ptr<Recording> current_;
  // Recordings whose threads outlived the stop's waits; joined before the next start.
  std::list<std::unique_ptr<Recording>> lingering_;
};

}  // namespace clipwell
