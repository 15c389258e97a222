// Runs independent jobs on worker threads, with stacks large enough for the
// routines' scratch (the 16-bit blur's histogram path alone takes about
// 288 KiB of stack), and drives an optional progress bar from the calling
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace brisan_tool {

int DefaultThreadCount();

// A bar on standard error, drawn only when it is a terminal, only when not
// quiet, and only once the work has taken more than a moment.
class Progress {
 public:
  Progress(std::string label, bool enabled);
  ~Progress();
  void SetTotal(size_t total) { total_ = total; }
  void Advance(size_t amount = 1) { done_.fetch_add(amount, std::memory_order_relaxed); }
  void Draw();    // called from one thread, now and then
  void Finish();  // clears the bar

  static bool TerminalWanted(bool quiet);
  // While several files are worked on: file `index` of `count` (1-based),
  // shown after every label; 0 of 0 when there is one.
  static void SetBatch(size_t index, size_t count);

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  size_t total_ = 0;
  std::atomic<size_t> done_{0};
  std::chrono::steady_clock::time_point start_;
};

// Calls job(i) for every i in [0, count) on `threads` threads. The first
// exception a job throws stops the remaining jobs and is rethrown here.
void ParallelFor(size_t count, int threads, const std::function<void(size_t)>& job, Progress* progress = nullptr);

// Starts and ends `threads` workers doing nothing, so that the thread
// stacks the system keeps for reuse are this process's own before timed
// work (after a fork they are shared with the parent until written).
void WarmUpWorkers(int threads);

// Splits [0, count) into a few ranges per thread and calls range(begin, end)
// for each, in parallel.
void ParallelRanges(size_t count, int threads, const std::function<void(size_t, size_t)>& range);

}  // namespace brisan_tool
