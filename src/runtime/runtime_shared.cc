#include "runtime/runtime_shared.h"

namespace hq::runtime {

RuntimeShared::RuntimeShared(std::unique_ptr<Executor> started_executor)
    : executor(std::in_place, std::move(started_executor)) {}

RuntimeShared::~RuntimeShared() {
  // Only when runtime close could not take it out: stop the tasks before the
  // tables and the queue they use go away.
  std::unique_ptr<Executor> left = std::move(*executor.lock());
  left.reset();
}

}  // namespace hq::runtime
