// Named shared memory between the processes of one user session.
//
// Windows: CreateFileMappingA on the page file / OpenFileMappingA and
// MapViewOfFile; the name exists while some process holds it open.
// Posix: the same life cycle: a POSIX shared-memory object per name plus a
// lock that every holder keeps while it has the block open, so a block left
// behind by a process that died is not taken for a live one (see
// docs/platform.md).
//
// The portable code shares 32-bit values through it: load32/store32 are
// atomic and sequentially consistent, so two threads or two processes may use
// the same value without any lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace kelva::platform {

class SharedMemory {
 public:
  // Unmaps and closes this process's view.
  virtual ~SharedMemory() = default;
  virtual std::size_t size() const = 0;
  // The 32-bit value at `offset` (a multiple of 4 inside the block).
  virtual std::int32_t load32(std::size_t offset) = 0;
  virtual void store32(std::size_t offset, std::int32_t value) = 0;
};

class SharedMemories {
 public:
  virtual ~SharedMemories() = default;
  // Creates the block `name` of `size` bytes (zero-filled), or opens it when
  // it exists (then *alreadyExisted is true, as ERROR_ALREADY_EXISTS tells
  // on Windows). nullptr on failure, *error tells why.
  virtual std::unique_ptr<SharedMemory> create(std::string_view name, std::size_t size, bool* alreadyExisted,
                                               SysError* error) = 0;
  // Opens an existing block for reading and writing; nullptr and
  // kErrFileNotFound when no process holds one of that name.
  virtual std::unique_ptr<SharedMemory> open(std::string_view name, std::size_t size, SysError* error) = 0;
};

}  // namespace kelva::platform
