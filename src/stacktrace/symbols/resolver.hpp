// The work behind resolve(): module lookups shared within a batch, and the addresses resolved
// before. The exported functions use one instance for the process; tests build their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelto/stacktrace/symbols.hpp"
#include "stacktrace/symbols/reader.hpp"

namespace kelto::stacktrace::detail {

class resolver {
 public:
  // When this many addresses are known, the next new one starts the record again.
  static constexpr std::size_t known_limit = 4096;

  // Fills each frame's record from its address (already set in frames[i].address).
  void resolve(resolved_frame* frames, std::size_t size);

  // Number of addresses held.
  std::size_t known_size();

  // Taken around a fork, so that the child's record is whole and its lock free.
  void hold_for_fork() { lock_.lock(); }
  void release_after_fork() { lock_.unlock(); }

 private:
  // What was learnt of an address, with the module it was learnt from: a module unloaded and
  // another loaded in its place (another file, or the same path replaced on disk) makes the entry
  // stale.
  struct known_address {
    std::uintptr_t module_begin;
    std::string module_path;
    std::uint64_t module_device;
    std::uint64_t module_inode;
    std::vector<symbols::symbol_location> locations;
  };

  bool recall(std::uintptr_t address, const symbols::symbol_module& module,
              std::vector<symbols::symbol_location>& locations);
  void remember(std::uintptr_t address, const symbols::symbol_module& module,
                const std::vector<symbols::symbol_location>& locations);

  std::mutex lock_;
  std::unordered_map<std::uintptr_t, known_address> known_;
};

}  // namespace kelto::stacktrace::detail
