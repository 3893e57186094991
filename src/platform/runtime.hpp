// The shell's asynchronous runtime: a small pool of worker threads running every command and loop.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "platform/async.hpp"

namespace farwick {

class Runtime {
 public:
  explicit Runtime(unsigned threads = default_threads()) : pool_(threads) {}
  ~Runtime() {
    pool_.stop();
    pool_.join();
  }
  Executor executor() { return pool_.get_executor(); }

  // Starts a detached task; an escaped exception is a programming error and ends the process.
  template <class F>
  void spawn(F&& make_task) {
    asio::co_spawn(pool_, std::forward<F>(make_task)(), [](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "farwick: internal error: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "farwick: internal error\n");
        }
        std::abort();
      }
    });
  }

  static unsigned default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : (n > 4 ? 4 : n);
  }

 private:
  asio::thread_pool pool_;
};

// Runs one task to its end on a private single-threaded runtime (start-up work, tests).
template <class T>
T run_blocking(std::function<Task<T>()> make_task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(
      io, [&]() -> Task<> { out.emplace(co_await make_task()); }, [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void run_blocking(std::function<Task<>()> make_task) {
  asio::io_context io;
  std::exception_ptr err;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace farwick
