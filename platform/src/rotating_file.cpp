#include "platform/rotating_file.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace platform {
void RotateFiles(const std::string& path, int keep) {
  auto numbered = [&path](int i) { return path + "." + std::to_string(i); };
  std::remove(numbered(keep).c_str());
  // A missing older file leaves a gap, not an error.
  for (int i = keep - 1; i >= 1; --i) std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  std::rename(path.c_str(), numbered(1).c_str());
}
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendFlushed(FILE* file, const char* data, size_t size) {
  return WriteAll(fileno(file), data, size);
}

SharedLogFile::SharedLogFile(PathFn path, long rotateBytes, int keep)
    : pathFn_(std::move(path)), rotateBytes_(rotateBytes), keep_(keep) {}

SharedLogFile::~SharedLogFile() { Shut(); }

void SharedLogFile::Append(const char* line, size_t len, void (*prepare)(void*), void* context) {
  Entry me{line, len, false};
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (shut_) return;
    if (prepare) prepare(context);
    queue_.push_back(&me);
  }
  std::lock_guard<std::mutex> file(fileMutex_);
  if (me.done) return;  // written by an earlier holder of the file
  bool shut;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    group_.swap(queue_);  // this line and every line queued before or after it
    shut = shut_;
  }
  if (!shut) WriteGroup();  // once shut, what was still queued is dropped
  for (Entry* e : group_) e->done = true;
  group_.clear();
}

void SharedLogFile::WriteGroup() {
  auto flush = [this] {
    if (!joined_.empty() && file_) AppendFlushed(file_, joined_.data(), joined_.size());
    joined_.clear();
  };
  for (const Entry* e : group_) {
    if (!file_) Open();
    if (!file_) continue;  // a file that cannot be opened loses the line
    if (group_.size() == 1)
      AppendFlushed(file_, e->data, e->len);
    else
      joined_.append(e->data, e->len);
    size_ += static_cast<long>(e->len);
    if (size_ >= rotateBytes_) {
      flush();
      CloseFile();
      RotateFiles(path_, keep_);
    }
  }
  flush();
}

void SharedLogFile::Open() {
  if (path_.empty()) path_ = pathFn_();
  file_ = std::fopen(path_.c_str(), "a");
  size_ = 0;
  if (file_ && std::fseek(file_, 0, SEEK_END) == 0) size_ = std::ftell(file_);
}

void SharedLogFile::CloseFile() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
}

void SharedLogFile::Reset() {
  std::lock_guard<std::mutex> file(fileMutex_);
  CloseFile();
  path_.clear();
}

void SharedLogFile::Shut() {
  std::lock_guard<std::mutex> file(fileMutex_);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    shut_ = true;
  }
  CloseFile();
}

}  // namespace platform
