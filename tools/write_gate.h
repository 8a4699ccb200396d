// The gate every write into the run's temporary folder passes.
//
// The folder is removed by whichever thread ends the run, the signal thread included, while other
// threads may still be unpacking into it. Each write (a folder made, a file created, a block of
// data, a link, an attribute) holds a permit for the length of that one system call; closing the
// gate waits for the permits held and lets none be given again, so once the removal has begun
// nothing under the folder is made or grown, whatever each thread is doing at that moment.
#pragma once

#include <stdexcept>

namespace qv::tool {

// Thrown by a permit asked for after the gate closed: the run is ending and its folder going.
struct WritesClosed : std::runtime_error {
  WritesClosed() : std::runtime_error("the run is ending: nothing more is unpacked") {}
};

class WritePermit {
 public:
  WritePermit();  // throws WritesClosed once the gate is closed
  ~WritePermit();
  WritePermit(const WritePermit&) = delete;
  WritePermit& operator=(const WritePermit&) = delete;
};

// Waits until no permit is held, then closes the gate for the rest of the process's life.
void closeWrites();

}  // namespace qv::tool
