// The frame path allocates nothing: counted through the program's own operator new, which every
// library of the process resolves to.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "face_fixture.h"
#include "qvlibface/qvlibface.h"

#ifndef TAVRIX_SANITIZED
namespace {
// Each request to the replaced allocation functions adds one to a shared counter, and the test
// reads that counter on both sides of a run of frames; the difference is what the frames
// allocated. Set-up runs first and must itself move the counter, which shows that the library's
// requests reach it before a zero is taken as proof.
std::atomic<long> g_news{0};
}
void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for running out of memory, so a request
  // for zero bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace facetest;

class FramePath : public FaceTest {};

TEST_F(FramePath, AllocatesNothingPerFrame) {
#ifdef TAVRIX_SANITIZED
  GTEST_SKIP() << "the sanitizer owns operator new";
#else
  std::string error;
  const long at_start = g_news.load();
  ASSERT_TRUE(face_GlobalInit(true, true, error)) << error;
  ASSERT_GT(g_news.load(), at_start) << "the library's allocations are not being counted";
  auto frame = MakeFrame(320, 240, Noise(150, 8), 110, 150);
  unsigned char* p = frame.data();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(face_MakeBeautify(&p, 320, 240));  // warm-up
  const long before = g_news.load();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(face_MakeBeautify(&p, 320, 240));
  EXPECT_EQ(g_news.load() - before, 0);
#endif
}

}  // namespace
