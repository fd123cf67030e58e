// The runtime's handle tables: hash maps from a u64 handle to the shared
// record it names. The lock is held only for one lookup, insertion or
// removal. A table that a fault left behind while locked treats every handle
// as unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "runtime/guarded.h"

namespace hq::runtime {

template <class Entry>
using HandleTable = Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<Entry>>>;

// The record a handle names, or null for handle 0, an unknown handle or a
// faulted table. The caller's reference outlives the lock.
template <class Entry>
std::shared_ptr<Entry> find_entry(HandleTable<Entry>& table, std::uint64_t handle) {
  if (handle == 0) return nullptr;
  auto entries = table.lock();
  if (entries.faulted()) return nullptr;
  auto it = entries->find(handle);
  return it == entries->end() ? nullptr : it->second;
}

// Registers a record under its handle; false for a faulted table.
template <class Entry>
bool insert_entry(HandleTable<Entry>& table, std::uint64_t handle, std::shared_ptr<Entry> entry) {
  auto entries = table.lock();
  if (entries.faulted()) return false;
  entries->insert_or_assign(handle, std::move(entry));
  return true;
}

// Unregisters a handle and hands back its record (null when not there).
// The record is released by the caller, outside the table lock.
template <class Entry>
std::shared_ptr<Entry> remove_entry(HandleTable<Entry>& table, std::uint64_t handle) {
  auto entries = table.lock();
  if (entries.faulted()) return nullptr;
  auto it = entries->find(handle);
  if (it == entries->end()) return nullptr;
  auto entry = std::move(it->second);
  entries->erase(it);
  return entry;
}

}  // namespace hq::runtime
