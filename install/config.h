// What a build of the tool fixes: the identifier it installs, the system folder it installs into and
// whether the staged copy is written out to the disk before the swap. `main` makes the one value of
// it from the build's constants and hands it to the phases; nothing at run time can change it.
#pragma once

#include <string>

namespace qv::install {

struct Settings {
  // The only bundle identifier the host application may carry.
  std::string identifier;
  // The system-wide Applications folder, an absolute path.
  std::string systemApplicationsFolder;
  // Whether the staged copy and the destination folder reach the disk before the run reports
  // success. Only a benchmark variant turns this off, to show what the flush costs.
  bool flushToDisk = true;
};

}  // namespace qv::install
