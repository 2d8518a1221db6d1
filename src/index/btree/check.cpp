/*
 * Walks a B+tree depth first from its root, passing each child the key range its parent leaves it,
 * and gathers the findings in one report. Inner nodes are checked on the way down; leaves are
 * noted as they are met, left to right, so that their chain links can be compared once the descent
 * is over. Primary and secondary trees share the walk, and one flag selects where a key ends and
 * which bounds are inclusive.
 */
#include "index/btree/check.h"

#include <optional>
#include <unordered_set>

#include "index/btree/node.h"
#include "common/byte_order.h"

namespace vorn::btree {

namespace {

struct LeafLinks {
  uint32_t pid, pre, next;
};

class Checker {
 public:
  Checker(const HandleDb& h, bool secondary) : h_(h), secondary_(secondary) {}

  // Moves the report out, so a Checker serves one run. Root 0 gives the untouched report: depth 0
  // and no problems, which counts as ok.
  TreeReport Run(uint32_t rootPID) {
    if (rootPID == 0) return std::move(rep_);
    uint8_t kind = secondary_ ? IndexTypeBTree : IndexTypePrimary;
    // A primary entry is 12 bytes, an 8-byte key and a 4-byte page id. A secondary tree's length
    // depends on its key, so the root's is taken as found and then demanded of each node below.
    auto [root, err] = btLoad(h_, rootPID, secondary_ ? 0 : 12, kind);
    if (err) {
      note(err);
      return std::move(rep_);
    }
    entryLen_ = root->entryLen();
    // Every entry's key would end before it begins: nothing below can be read as a key.
    if (secondary_ && entryLen_ < 9) {
      problem(rootPID, "entry length leaves no key");
      return std::move(rep_);
    }
    visit(std::move(root), 1, std::nullopt, std::nullopt);
    checkChain();
    return std::move(rep_);
  }

 private:
  using Bound = std::optional<Bytes>;

  void problem(uint32_t pid, const std::string& what) {
    rep_.problems.push_back("page " + std::to_string(pid) + ": " + what);
  }
  // Neither kind of error ends the walk: the next child is still visited. Leaves under a page that
  // failed to load are missing from leaves_, so checkChain can also report the leaves beside the
  // gap.
  void note(const Error& err) {
    if (err.IsCorrupt()) {
      rep_.problems.push_back(err.Message());
    } else if (rep_.err.ok()) {
      rep_.err = err;
    }
  }
  // Key part of an entry: primary keys precede a 4-byte page id; secondary keys are the
  // first EntryLen - 8 bytes of leaf and inner entries alike.
  ByteView key(ByteView e) const { return secondary_ ? e.first(e.size() - 8) : e.first(e.size() - 4); }

  void visit(NodePtr n, int depth, const Bound& lo, const Bound& hi) {
    const uint32_t pid = n->pageID();
    // A link back to a visited page stops here, which ends loops and keeps the page from being
    // counted twice.
    if (!seen_.insert(pid).second) {
      problem(pid, "reachable twice");
      return;
    }
    if (n->isLeaf()) {
      checkLeaf(*n, depth, lo, hi);
      return;
    }
    rep_.innerNodes++;
    if (n->info().PrePage() != 0 || n->info().NextPage() != 0) problem(pid, "inner node with chain links");
    if (depth >= btMaxDepth) {
      problem(pid, "tree deeper than any sane tree");
      return;
    }
    const uint32_t c = n->count();
    // Which entries' keys are bounds, and must therefore ascend: all but the last in the
    // primary tree, all but the first in the secondary tree.
    const uint32_t first = secondary_ ? 1 : 0, last = secondary_ ? c : c - 1;
    for (uint32_t i = first; i + 1 < last; i++) {
      if (btCmp(key(n->entry(i)), key(n->entry(i + 1))) > 0) problem(pid, "separators out of order");
    }
    for (uint32_t i = first; i < last; i++) {
      ByteView k = key(n->entry(i));
      if ((lo && btCmp(k, *lo) < 0) || (hi && btCmp(k, *hi) > 0)) problem(pid, "separator outside its bounds");
    }
    for (uint32_t i = 0; i < c; i++) {
      auto e = n->entry(i);
      // With 20-byte entries the key is bytes 0 to 11, the zeros 12 to 15 and the child's page id
      // 16 to 19.
      if (secondary_ && util::LoadBE32(e, e.size() - 8) != 0) problem(pid, "inner entry padding not zero");
      // Take entries with keys 10, 20, 30. In a primary tree a key closes its own child: the
      // children get lo..10, 10..20 and 20..hi, and 30 goes unused. In a secondary tree a key
      // opens its child: they get lo..20, 20..30 and 30..hi, and 10 goes unused.
      Bound clo = lo, chi = hi;
      if (secondary_) {
        if (i >= 1) clo = Bytes(key(e).begin(), key(e).end());
        if (i + 1 < c) chi = Bytes(key(n->entry(i + 1)).begin(), key(n->entry(i + 1)).end());
      } else {
        if (i >= 1) clo = Bytes(key(n->entry(i - 1)).begin(), key(n->entry(i - 1)).end());
        if (i + 1 < c) chi = Bytes(key(e).begin(), key(e).end());
      }
      uint32_t child = btPID(e);
      if (child == 0) {
        problem(pid, "child link to page 0");
        continue;
      }
      auto [cn, err] = btLoad(h_, child, entryLen_, secondary_ ? IndexTypeBTree : IndexTypePrimary);
      if (err) {
        note(err);
        continue;
      }
      visit(std::move(cn), depth + 1, clo, chi);
    }
  }

  void checkLeaf(const btNode& n, int depth, const Bound& lo, const Bound& hi) {
    const uint32_t pid = n.pageID();
    rep_.leaves++;
    rep_.entries += n.count();
    // Depth 0 means no leaf was met yet; the first one sets the depth the others are held to.
    if (rep_.depth == 0) {
      rep_.depth = depth;
    } else if (rep_.depth != depth) {
      problem(pid, "leaf at depth " + std::to_string(depth) + ", others at " + std::to_string(rep_.depth));
    }
    for (uint32_t i = 0; i < n.count(); i++) {
      ByteView k = key(n.entry(i));
      if (i > 0) {
        int c = btCmp(key(n.entry(i - 1)), k);
        // key() leaves out a secondary entry's id, so rows sharing a key compare equal here; a
        // primary key may occur once.
        if (c > 0 || (c == 0 && !secondary_)) problem(pid, "leaf keys out of order at entry " + std::to_string(i));
      }
      // Primary: lo <= key < hi. Secondary: lo <= key <= hi (equal keys may stay left of
      // the separator that a split inside their run created).
      bool below = lo && btCmp(k, *lo) < 0;
      bool above = hi && (secondary_ ? btCmp(k, *hi) > 0 : btCmp(k, *hi) >= 0);
      if (below || above) problem(pid, "leaf key outside its parent's bounds at entry " + std::to_string(i));
    }
    leaves_.push_back({pid, n.info().PrePage(), n.info().NextPage()});
  }

  // For leaves met as pages 5, 9, 7, page 9 must name 5 and 7, page 5 must have PrePage 0 and page
  // 7 NextPage 0.
  void checkChain() {
    for (size_t i = 0; i < leaves_.size(); i++) {
      uint32_t wantPre = i == 0 ? 0 : leaves_[i - 1].pid;
      uint32_t wantNext = i + 1 == leaves_.size() ? 0 : leaves_[i + 1].pid;
      if (leaves_[i].pre != wantPre) {
        problem(leaves_[i].pid, "PrePage " + std::to_string(leaves_[i].pre) + ", expected " + std::to_string(wantPre));
      }
      if (leaves_[i].next != wantNext) {
        problem(leaves_[i].pid,
                "NextPage " + std::to_string(leaves_[i].next) + ", expected " + std::to_string(wantNext));
      }
    }
  }

  const HandleDb& h_;
  bool secondary_;
  uint32_t entryLen_ = 0;
  std::unordered_set<uint32_t> seen_;
  std::vector<LeafLinks> leaves_;
  TreeReport rep_;
};

}  // namespace

TreeReport CheckPrimaryTree(const page::HandleDb& h, uint32_t rootPID) { return Checker(h, false).Run(rootPID); }
TreeReport CheckSecondaryTree(const page::HandleDb& h, uint32_t rootPID) { return Checker(h, true).Run(rootPID); }

}  // namespace vorn::btree
