#pragma once
// Test control of the writing-pad stand-in. The stand-in has no window system to post to: the
// test build hands it the function that posts the pad's window message.
#include <cstdint>

extern "C" {
typedef void (*qvtablet_post_fn)(uint32_t code);
void qvtablet_testing_SetPoster(qvtablet_post_fn post);
// Posts a button code (1-4, 255) as the pad would.
void qvtablet_testing_PressButton(uint32_t code);
// QVOpen's result from now on (0 by default) and how long it takes.
void qvtablet_testing_SetOpenResult(int32_t result, int delayMs);
int qvtablet_testing_OpenCalls();
int qvtablet_testing_CloseCalls();
void qvtablet_testing_Reset();
}
