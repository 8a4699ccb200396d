/*
 * Permits are shared holds on one lock; closing takes it exclusively, so it waits out held
 * permits, then sets the flag that refuses new ones.
 */
#include "write_gate.h"

#include <mutex>
#include <shared_mutex>

namespace qv::tool {

namespace {

std::shared_mutex gate;
bool closed = false;  // guarded by gate

}  // namespace

WritePermit::WritePermit() {
  gate.lock_shared();
  if (closed) {
    // Released before throwing, because a constructor that throws never gets its destructor run.
    gate.unlock_shared();
    throw WritesClosed();
  }
}

WritePermit::~WritePermit() { gate.unlock_shared(); }

void closeWrites() {
  std::unique_lock<std::shared_mutex> hold(gate);
  closed = true;
}

}  // namespace qv::tool
