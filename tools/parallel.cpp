#include "tools/parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brisan_tool {

namespace {

constexpr size_t kWorkerStackBytes = size_t(16) << 20;
constexpr size_t kDirtyStackBytes = size_t(1) << 20;

struct Shared {
  size_t count;
  const std::function<void(size_t)>* job;
  Progress* progress;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  int running = 0;
  std::exception_ptr error;
};

// Fills the part of the stack the routines will use with a pattern. A
// host's threads never start with a clean stack; with the pattern, a routine
// that reads stack memory it did not write misbehaves the same way on every
// run instead of only after some earlier call happened to leave garbage.
__attribute__((noinline)) void DirtyStack() {
  uint8_t area[kDirtyStackBytes];
  for (size_t i = 0; i < kDirtyStackBytes; ++i) area[i] = uint8_t(0xA5 ^ (i * 131));
  asm volatile("" : : "r"(area) : "memory");  // the stores must happen
}

void* Worker(void* argument) {
  DirtyStack();
  auto* shared = static_cast<Shared*>(argument);
  for (;;) {
    if (shared->stop.load(std::memory_order_relaxed)) break;
    const size_t index = shared->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared->count) break;
    try {
      (*shared->job)(index);
      if (shared->progress != nullptr) shared->progress->Advance();
    } catch (...) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->error) shared->error = std::current_exception();
      shared->stop = true;
    }
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  --shared->running;
  shared->finished.notify_all();
  return nullptr;
}

}  // namespace

int DefaultThreadCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

Progress::Progress(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { Finish(); }

bool Progress::TerminalWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO); }

void Progress::Draw() {
  if (!enabled_ || total_ == 0) return;
  if (!drawn_ && std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(400)) return;
  const size_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(kWidth * done / total_);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r%-10s [%s] %3d%%", label_.c_str(), bar, static_cast<int>(100 * done / total_));
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

void ParallelFor(size_t count, int threads, const std::function<void(size_t)>& job, Progress* progress) {
  if (count == 0) return;
  Shared shared;
  shared.count = count;
  shared.job = &job;
  shared.progress = progress;
  const int workers = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(threads < 1 ? 1 : threads)));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  std::vector<pthread_t> ids;
  for (int i = 0; i < workers; ++i) {
    pthread_t id;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      ++shared.running;
    }
    if (pthread_create(&id, &attributes, Worker, &shared) != 0) {
      std::lock_guard<std::mutex> lock(shared.mutex);
      --shared.running;
      if (ids.empty()) {
        pthread_attr_destroy(&attributes);
        throw std::runtime_error("cannot start a worker thread");
      }
      break;
    }
    ids.push_back(id);
  }
  pthread_attr_destroy(&attributes);
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    while (shared.running > 0) {
      shared.finished.wait_for(lock, std::chrono::milliseconds(100));
      if (progress != nullptr) {
        lock.unlock();
        progress->Draw();
        lock.lock();
      }
    }
  }
  for (pthread_t id : ids) pthread_join(id, nullptr);
  if (shared.error) std::rethrow_exception(shared.error);
}

void ParallelRanges(size_t count, int threads, const std::function<void(size_t, size_t)>& range) {
  const size_t blocks = std::min(count, size_t(std::max(threads, 1)) * 4);
  ParallelFor(blocks, threads, [&](size_t block) { range(count * block / blocks, count * (block + 1) / blocks); });
}

}  // namespace brisan_tool
