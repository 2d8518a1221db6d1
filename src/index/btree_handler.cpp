/*
 * Adapts the index interface to the secondary B+tree, passing the root page id down and storing
 * the returned one. The caller holds that id in entryPage; the handler keeps only its tree
 * options. Bulk loads instead collect pairs through Add, and Finish builds the tree from them.
 */
#include "index/btree_handler.h"

#include "index/btree/bulk.h"
#include "index/btree/secondary.h"
#include "common/byte_order.h"

namespace vorn::index {

std::pair<uint32_t, Error> BTreeHandler::Insert(const HandleDb& h, uint32_t& entryPage, ByteView indexKey,
                                                uint64_t pkID, ByteView) const {
  auto [root, err] = btree::SBTInsert(entryPage, btree::SBTEntry(indexKey, pkID), h, treeOpts_);
  if (err) return {0, err};
  // Reached only on success, so a failed insert leaves the caller's root id as it was.
  entryPage = root;
  return {root, Error()};
}

std::pair<Bytes, Error> BTreeHandler::Find(const HandleDb& h, uint32_t entryPage, ByteView indexKey,
                                           PKFilter pkID) const {
  if (entryPage == 0) return {Bytes(), ErrNotFound};
  if (pkID) {
    if (Error err = btree::SBTFindEntry(entryPage, indexKey, *pkID, h)) return {Bytes(), err};
    return {util::EncodeBE64(*pkID), Error()};
  }
  auto [pk, err] = btree::SBTFind(entryPage, indexKey, h);
  if (err) return {Bytes(), err};
  // Big-endian whatever the host: id 258 gives 00 00 00 00 00 00 01 02.
  return {util::EncodeBE64(pk), Error()};
}

Error BTreeHandler::Delete(const HandleDb& h, uint32_t& entryPage, ByteView indexKey, PKFilter pkID) const {
  if (entryPage == 0) return ErrNotFound;
  // The tree deletes exact (key, id) pairs, so without an id one stored under the key is looked up
  // first; with repeated keys, one entry goes and the others stay.
  if (!pkID) {
    auto [pk, err] = btree::SBTFind(entryPage, indexKey, h);
    if (err) return err;
    pkID = pk;
  }
  auto [root, err] = btree::SBTDeleteWithPKID(entryPage, indexKey, *pkID, h, treeOpts_);
  if (err) return err;
  entryPage = root;
  return Error();
}

namespace {

class TreeBuilder : public IndexBuilder {
 public:
  explicit TreeBuilder(const btree::TreeOptions& opts) : opts_(opts) {}
  Error Add(ByteView indexKey, uint64_t pkID, ByteView) override { return b_.Add(indexKey, pkID); }
  Error Finish(const HandleDb& h, uint32_t& entryPage) override {
    auto [root, err] = b_.Build(h, opts_);
    if (err) return err;
    entryPage = root;
    return Error();
  }

 private:
  btree::TreeOptions opts_;
  btree::SBTBuilder b_;
};

}  // namespace

std::unique_ptr<IndexBuilder> BTreeHandler::Builder() const { return std::make_unique<TreeBuilder>(treeOpts_); }

Error BTreeHandler::Update(const HandleDb& h, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
                           uint64_t pkID) const {
  // Deleting first makes a missing entry end the call before anything is inserted.
  if (Error err = Delete(h, entryPage, oldKey, pkID)) return err;
  return Insert(h, entryPage, oldKey, pkID, rowData).second;
}

}  // namespace vorn::index
