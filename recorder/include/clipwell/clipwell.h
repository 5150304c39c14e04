/* The two C exports of libClipwell.so, shared by the plug-in and its callers. */
#ifndef CLIPWELL_CLIPWELL_H
#define CLIPWELL_CLIPWELL_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CLIPWELL_BUILDING)
#define CLIPWELL_API __attribute__((visibility("default")))
#else
#define CLIPWELL_API
#endif

/* Result codes of StartMediaRecord. */
enum ClipwellResult {
  CLIPWELL_OK = 0,                /* recording runs */
  CLIPWELL_SCREEN_FAILED = 1,     /* the screen capture could not be opened */
  CLIPWELL_MICROPHONE_FAILED = 2, /* the microphone could not be opened */
  CLIPWELL_OUTPUT_FAILED = 3,     /* the output file could not be prepared */
  CLIPWELL_SCREEN_THREAD_FAILED = 4,
  CLIPWELL_AUDIO_THREAD_FAILED = 5,
  CLIPWELL_RECORD_THREAD_FAILED = 6,
  CLIPWELL_WRITE_FAILED = 7 /* MediaRecordFailed: the file could not be written (a full disk);
                               that ended the recording, the file keeps what was written */
};

/* Records the X display and the PulseAudio source named audio_device into file_path (mp4,
 * H.264 + AAC). Both texts are UTF-8. Returns a ClipwellResult. */
CLIPWELL_API int StartMediaRecord(const char* file_path, const char* audio_device);

/* Stops the running recording. Either way the file keeps the picture and the sound captured up
 * to the stop: a sound source may deliver its last samples up to ~2.5 s later, and the stop
 * waits for them. Blocks for at most ~7.6 s. */
CLIPWELL_API void StopMediaRecord(bool abort_now);

/* CLIPWELL_WRITE_FAILED when the recording started last ended because its file could not be
 * written, else 0. Safe to poll from any thread; never blocks. */
CLIPWELL_API int MediaRecordFailed(void);

typedef int (*StartMediaRecordFn)(const char* file_path, const char* audio_device);
typedef void (*StopMediaRecordFn)(bool abort_now);
typedef int (*MediaRecordFailedFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* CLIPWELL_CLIPWELL_H */
