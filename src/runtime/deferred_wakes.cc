#include "runtime/deferred_wakes.h"

#include <algorithm>

namespace hq::runtime {

namespace {
thread_local DeferredWakes* this_thread_wakes = nullptr;
}  // namespace

DeferredWakes::DeferredWakes() noexcept : outer_(this_thread_wakes) { this_thread_wakes = this; }

DeferredWakes::~DeferredWakes() {
  flush();
  this_thread_wakes = outer_;
}

DeferredWakes* DeferredWakes::current() noexcept { return this_thread_wakes; }

void DeferredWakes::add(const Target& target, bool urgent) {
  urgent_ = urgent_ || urgent;
  if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) targets_.push_back(target);
}

void DeferredWakes::flush() noexcept {
  for (const Target& target : targets_) target->notify_all();
  targets_.clear();
  urgent_ = false;
}

}  // namespace hq::runtime
