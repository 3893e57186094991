// A mutex for coroutines: a waiting task is suspended (its thread keeps running other work),
// and the lock is handed to waiters in the order in which they asked for it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/async.hpp"

namespace farwick {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await m.lock() -> Guard that unlocks when it goes out of scope.
  Task<Guard> lock();

  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
        },
        token);
  }

  bool try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::unique_ptr<WaiterBase> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->complete();  // the lock passes straight to the oldest waiter
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete() = 0;
  };
  template <class H>
  struct Waiter final : WaiterBase {
    explicit Waiter(H h) : handler(std::move(h)) {}
    void complete() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    H handler;
  };

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};

inline Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await async_lock(asio::use_awaitable);
  co_return Guard(this);
}

// A value behind its own AsyncMutex.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), v_(v) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    AsyncMutex::Guard guard_;
    T* v_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  Task<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }
  // Lock, copy out, unlock.
  Task<T> get() {
    auto a = co_await lock();
    co_return *a;
  }
  // Lock, store, unlock.
  Task<> set(T v) {
    auto a = co_await lock();
    *a = std::move(v);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace farwick
