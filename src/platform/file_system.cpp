/*
 * Builds the default gathered write on WriteAt alone, ignoring the sync hint.
 */
#include "platform/file_system.h"

namespace vorn::platform {

Error File::WriteVAt(uint64_t off, std::span<const ConstBytes> pieces, SyncDue) {
  for (ConstBytes p : pieces) {
    // The first failure ends the run; earlier pieces stay written.
    if (Error err = WriteAt(off, p)) return err;
    off += p.size();
  }
  return Error();
}

}  // namespace vorn::platform
