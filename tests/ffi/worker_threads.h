// Counts this process's threads that carry the runtime workers' name.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

#include "runtime/executor.h"

namespace hq::ffi::test {

using namespace hq::runtime;

inline int count_worker_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == Executor::os_thread_name()) ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace hq::ffi::test
