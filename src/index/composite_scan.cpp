// Reading every entry of a composite chain (index/range_scan.h).
#include "common/byte_order.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/range_scan.h"

namespace vorn::index {

Error VisitCompositeEntries(const HandleDb& h, uint32_t entryPage, const EntryVisitor& visit) {
  if (entryPage == 0) return Error();
  ChainWalk walk(h, entryPage, composite::pkIDLen + 1, /*inPlace=*/true, IndexTypeCompose);
  for (;;) {
    auto [cp, err] = walk.Next();
    if (err) return err;
    if (cp.id == 0) return Error();
    const uint32_t keyLen = cp.entryLen - composite::pkIDLen;
    for (uint32_t i = 0; i < cp.count; i++) {
      ByteView e = cp.EntryAt(i);
      if (Error verr = visit(e.first(keyLen), util::LoadBE64(e, keyLen))) return verr;
    }
  }
}

}  // namespace vorn::index
