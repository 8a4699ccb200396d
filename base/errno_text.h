// The one table of Simplified Chinese sentences for errno values, shared by the installer's errors
// and the code-signature library's statuses, so a system error reads the same wherever it surfaces.
#pragma once

namespace qv::base {

// The sentence for an errno value the install sequence or a signature check can meet (file system
// walks, copies, renames, process listing), ending in "。"; null for any other value. Written for
// the person installing, in plain words; never taken from the machine's locale.
const char* errnoSentence(int code);

}  // namespace qv::base
