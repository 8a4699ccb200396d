// "The first error in walk order wins": a walk that hands work to several threads still reports the
// error a one-threaded walk would have met first, so the verdict never depends on which thread
// finished first.
//
// Each item of the walk gets a sequence number in walk order before its work is handed out; work
// that fails offers its error with that number; the error kept is the one with the lowest number.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::base {

template <typename Error>
class FirstErrorInOrder {
 public:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

  // Keeps `error` when nothing earlier in walk order has failed.
  void offer(uint64_t sequence, Error error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence < first_.load(std::memory_order_relaxed)) {
      first_.store(sequence, std::memory_order_relaxed);
      error_ = std::move(error);
    }
  }
  // Whether an item before `sequence` has failed, so that work on later items may be skipped:
  // whatever it finds, it cannot be the error reported. Lock-free, for the hot path.
  bool failedBefore(uint64_t sequence) const { return first_.load(std::memory_order_relaxed) < sequence; }
  bool failed() const { return first_.load(std::memory_order_relaxed) != kNone; }
  // The error kept; none when nothing failed. Call once the work is done.
  std::optional<Error> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<uint64_t> first_{kNone};
  std::optional<Error> error_;
};

}  // namespace qv::base
