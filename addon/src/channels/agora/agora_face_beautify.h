#pragma once
// Face beautify on the Agora capture thread: every captured I420 frame of a lesson whose face
// option is on passes through qvlibface before the engine encodes it. The library is set up on
// a frame (guarded against a crash inside its first set-up by QvConfig.ini), released on the
// frame after a release request, and only ever called from the capture thread under the face
// mutex. Requests and strengths are set from the JavaScript and SDK threads without waiting
// for a frame.
#include <cstdint>
#include <string>

namespace agora {
namespace media {
struct VideoFrame;
}
}  // namespace agora

namespace face_glue {

// The frame callback's event id.
constexpr int kCaptureFrameEvent = 2047;

// The callback of the frame observer: beautifies `frame` in place when `eventId` is the
// captured-frame event and the face switch is on.
void AgoraFaceBeautify(int eventId, agora::media::VideoFrame* frame);

// The channel's Init: 1 switches the glue on for the lesson.
void SetFaceSwitch(int32_t isFace);
// Leaving, muting the own video (stop = true) or a device in use going away (stop = false):
// the library is released on the next frame; with stop the glue then stays off.
void RequestRelease(bool stop);
// Unmuting the own video: frames are beautified again.
void ClearStopped();
// A join succeeded: a failed set-up may be tried again, and the glue runs again.
void OnJoinSuccess();
// FaceValue: level 0..100 becomes red level/100, blur level/100*6, colour level/100; applied on
// the next frame.
void OnFaceValue(int level);

// The library's entry points; tests put a fake in place (null: qvlibface again).
struct Library {
  bool (*globalInit)(bool withBeauty, bool withHeart, std::string& error);
  bool (*globalUnInit)();
  bool (*setBeautifyParam)(int type, float value);
  bool (*makeBeautify)(unsigned char** frame, int width, int height);
};
void SetLibraryForTesting(const Library* library);
// Tests: the glue's state back to the start (the library is not called).
void ResetForTesting();
// Tests: whether the glue holds the library set up.
bool InitialisedForTesting();

}  // namespace face_glue
