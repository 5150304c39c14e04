// The library's exports: sessions are registered while they live, so their threads end before
// the process tears down what they may call (at exit, ahead of objects made before the first
// session, and when the library is unloaded).
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "qvlibnetperf/qvlibnetperf_testing.h"
#include "results.h"
#include "session.h"

namespace netperf_impl {
namespace {
struct Registry {
  std::mutex mutex;
  std::set<Session*> sessions;
};
Registry& Sessions() {
  static Registry* r = new Registry;  // never destroyed: used while the process ends
  return *r;
}

void EndSessionThreads() {
  std::vector<Session*> live;
  {
    std::lock_guard<std::mutex> g(Sessions().mutex);
    live.assign(Sessions().sessions.begin(), Sessions().sessions.end());
  }
  // Destroy removes a session from the registry before it deletes it; both happen on the
  // host's thread, which is the one ending the process here.
  for (Session* s : live) s->StopThreads();
}
__attribute__((destructor)) void EndSessionThreadsAtUnload() { EndSessionThreads(); }
}  // namespace

void EndSessionsAtExit() { std::atexit(EndSessionThreads); }
}  // namespace netperf_impl

namespace netPerf {

CQvNetPerfSessonEventHandler::CQvNetPerfSessonEventHandler() = default;

QVNETPERF_API CQvNetPerfSesson* CreateNetPerfSesson() {
  using namespace netperf_impl;
  static std::once_flag atExit;
  std::call_once(atExit, [] { EndSessionsAtExit(); });
  auto* s = new Session();
  std::lock_guard<std::mutex> g(Sessions().mutex);
  Sessions().sessions.insert(s);
  return s;
}

QVNETPERF_API void DestroyNetPerfSesson(CQvNetPerfSesson** session) {
  using namespace netperf_impl;
  if (!session || !*session) return;
  auto* s = static_cast<Session*>(*session);
  {
    std::lock_guard<std::mutex> g(Sessions().mutex);
    Sessions().sessions.erase(s);
  }
  delete s;
  *session = nullptr;
}

}  // namespace netPerf

namespace qvlibnetperf_testing {
QVNETPERF_API void Raise(Event event) {
  using namespace netperf_impl;
  std::lock_guard<std::mutex> g(Sessions().mutex);
  for (Session* s : Sessions().sessions) s->Raise(event);
}
QVNETPERF_API int SessionsLive() {
  using namespace netperf_impl;
  std::lock_guard<std::mutex> g(Sessions().mutex);
  return static_cast<int>(Sessions().sessions.size());
}
QVNETPERF_API void ClearResults() { netperf_impl::ClearResults(); }
}  // namespace qvlibnetperf_testing
