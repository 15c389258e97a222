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

// Fills the part of the stack the routines will use with a pattern. A
// host's threads never start with a clean stack; with the pattern, a routine
// that reads stack memory it did not write misbehaves the same way on every
// run instead of only after some earlier call happened to leave garbage.
__attribute__((noinline)) void DirtyStack() {
  uint8_t area[kDirtyStackBytes];
  for (size_t i = 0; i < kDirtyStackBytes; ++i) area[i] = uint8_t(0xA5 ^ (i * 131));
  asm volatile("" : : "r"(area) : "memory");  // the stores must happen
}

// Workers that live as long as the process and take part in one batch of
// jobs at a time. Batches are started by one thread at a time (the tool's
// main thread); a batch started from a worker runs inline.
class Pool {
 public:
  static Pool& Instance() {
    static Pool* pool = new Pool();  // never destroyed: workers may outlive main
    // A forked child has none of its parent's threads: start afresh.
    if (pool->owner_ != getpid()) pool = new Pool();
    return *pool;
  }

  void Run(size_t count, int threads, const std::function<void(size_t)>& job, Progress* progress) {
    if (insideWorker) {
      for (size_t i = 0; i < count; ++i) job(i);
      return;
    }
    const int participants = static_cast<int>(std::min<size_t>(count, size_t(std::max(threads, 1))));
    Grow(participants);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    progress_ = progress;
    count_ = count;
    next_ = 0;
    stop_ = false;
    error_ = nullptr;
    participants_ = participants;
    busy_ = participants;
    ++generation_;
    wake_.notify_all();
    while (busy_ > 0) {
      done_.wait_for(lock, std::chrono::milliseconds(100));
      if (progress != nullptr) {
        lock.unlock();
        progress->Draw();
        lock.lock();
      }
    }
    job_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  Pool() : owner_(getpid()) {}

  void Grow(int wanted) {
    while (static_cast<int>(workers_.size()) < wanted) {
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
      pthread_t id;
      // A new worker waits for the next batch, not the last one.
      auto* start = new Start{this, static_cast<int>(workers_.size()), generation_};
      const int failed = pthread_create(&id, &attributes, Main, start);
      pthread_attr_destroy(&attributes);
      if (failed != 0) {
        delete start;
        if (workers_.empty()) throw std::runtime_error("cannot start a worker thread");
        return;  // fewer workers; the batch still completes
      }
      pthread_detach(id);
      workers_.push_back(id);
    }
  }

  static void* Main(void* argument) {
    auto* start = static_cast<Start*>(argument);
    const Start copy = *start;
    delete start;
    insideWorker = true;
    DirtyStack();
    copy.pool->Serve(copy.index, copy.generation);
    return nullptr;
  }

  void Serve(int index, uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= participants_) continue;
      lock.unlock();
      for (;;) {
        if (stop_.load(std::memory_order_relaxed)) break;
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) break;
        try {
          (*job_)(i);
          if (progress_ != nullptr) progress_->Advance();
        } catch (...) {
          std::lock_guard<std::mutex> guard(mutex_);
          if (!error_) error_ = std::current_exception();
          stop_ = true;
        }
      }
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  struct Start {
    Pool* pool;
    int index;
    uint64_t generation;
  };

  static thread_local bool insideWorker;

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<pthread_t> workers_;
  uint64_t generation_ = 0;
  const std::function<void(size_t)>* job_ = nullptr;
  Progress* progress_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
  int participants_ = 0;
  int busy_ = 0;
};

thread_local bool Pool::insideWorker = false;

}  // namespace

int DefaultThreadCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

Progress::Progress(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { Finish(); }

bool Progress::TerminalWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO); }

namespace {

size_t batchIndex = 0, batchCount = 0;

}  // namespace

void Progress::SetBatch(size_t index, size_t count) {
  batchIndex = index;
  batchCount = count;
}

void Progress::Draw() {
  if (!enabled_ || total_ == 0) return;
  if (!drawn_ && std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(400)) return;
  const size_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(kWidth * done / total_);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  const std::string label =
      batchCount > 0 ? label_ + " " + std::to_string(batchIndex) + "/" + std::to_string(batchCount) : label_;
  std::fprintf(stderr, "\r%-16s [%s] %3d%%", label.c_str(), bar, static_cast<int>(100 * done / total_));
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
  Pool::Instance().Run(count, threads, job, progress);
}

void WarmUpWorkers(int threads) {
  const int workers = std::max(threads, 1);
  ParallelFor(size_t(workers), workers, [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

void ParallelRanges(size_t count, int threads, const std::function<void(size_t, size_t)>& range) {
  const size_t blocks = std::min(count, size_t(std::max(threads, 1)) * 4);
  ParallelFor(blocks, threads, [&](size_t block) { range(count * block / blocks, count * (block + 1) / blocks); });
}

}  // namespace brisan_tool
