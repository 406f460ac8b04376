// BackgroundTask: one piece of work run on its own thread while the caller goes on, and taken
// back once. Used where a job has two independent halves and the machine has a second core
// (a load decodes the keyword index while it decodes the chunk table).
//
// The work must be self-contained: it touches nothing the caller changes before take(). An
// exception the work throws (std::bad_alloc in practice: the engine reports errors as values)
// is carried over and rethrown by take() on the caller's thread. When no thread can be started
// the work runs inside take() instead, so the result is the same, only later. The destructor
// waits for the work, so a caller that returns early (an error found on its own side) never
// leaves the work running against freed data; declare the task after everything it refers to.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace lanternfolio {

template <typename T>
class BackgroundTask {
 public:
  template <typename Work>
  explicit BackgroundTask(Work&& work) : work_(std::forward<Work>(work)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had (resource limits): take() runs the work itself.
    }
  }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask() {
    if (thread_.joinable()) thread_.join();
  }

  // The work's result; waits for it. Call once.
  T take() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!value_ && !error_) {
      run();
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*value_);
  }

 private:
  void run() {
    try {
      value_.emplace(work_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::move_only_function<T()> work_;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the members above exist, joined before they go
};

}  // namespace lanternfolio
