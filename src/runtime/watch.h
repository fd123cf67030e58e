// Watch: runs, beside a task, a second task that interrupts the first one's
// single wait when a condition the first would otherwise race on every wait
// comes true. The watching task is dropped with the Watch, however the task
// it watches ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <utility>

#include "async/first_of.h"

namespace hq::runtime {

class Watch {
 public:
  Watch(const asio::any_io_executor& strand, asio::awaitable<void> task)
      : cancel_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(cancel_->slot(), [keep = cancel_](std::exception_ptr) {}));
  }
  ~Watch() { async::drop_parked_task(*cancel_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  std::shared_ptr<asio::cancellation_signal> cancel_;
};

}  // namespace hq::runtime
