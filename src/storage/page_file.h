// The page file: whole-page and header transfers over one open platform file, with the
// buffer pool in front of the page reads and writes of the page structures.
//
// Page N (N >= 1) lies at byte 4096 + (N - 1) * 16384. Only the log writer, recovery and
// the page store talk to the disk functions directly; everything else goes through the
// pool. PageFile takes no lock; its owner serialises it.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/header_page.h"
#include "vorn/errors.h"
#include "storage/page.h"
#include "storage/buffer_pool.h"
#include "platform/file_system.h"

namespace vorn::core {

// Byte offset of page pageID (>= 1).
inline uint64_t PageOffset(uint32_t pageID) {
  return page::PageSize4K + static_cast<uint64_t>(pageID - 1) * page::PageSize;
}

class PageFile {
 public:
  // Opens path through fs, locked (exclusively, or shared when readOnly); read-write opens
  // create a missing file with 0644 and say so in created. No pool is attached.
  static std::pair<std::unique_ptr<PageFile>, Error> Open(const std::string& path, platform::FileSystem& fs,
                                                          bool readOnly = false, bool* created = nullptr);
  explicit PageFile(std::unique_ptr<platform::File> f) : f_(std::move(f)) {}

  // Attaches a buffer pool over this file's disk functions.
  void InitBufferPool(uint32_t capacity);
  pool::BufferPool* Pool() { return bp_.get(); }

  // Through the pool when one is attached, straight to the file otherwise.
  Error ReadPage(uint32_t pageID, page::PageSpan buf);
  Error WritePage(uint32_t pageID, page::ConstPageSpan buf);
  // Straight to the file, bypassing the pool; the page's checksum is checked
  // (storage/page_checksum.h), and its mark required once RequireMarks(true) was called
  // (a file whose header says every page carries one). ReadPageRaw checks nothing: for
  // recovery, which judges pages a power cut may have torn by checksums of its own.
  void RequireMarks(bool on) { marksRequired_ = on; }
  Error ReadPageDirect(uint32_t pageID, page::PageSpan buf);
  Error ReadPageRaw(uint32_t pageID, page::PageSpan buf);
  Error WritePageDirect(uint32_t pageID, page::ConstPageSpan buf);
  // Writes pages firstID, firstID+1, ... from images, as one sequential run, to be made
  // durable as due says (platform::SyncDue).
  Error WritePagesDirect(uint32_t firstID, std::span<const page::ConstPageSpan> images, platform::SyncDue due);
  // Writes len(data) bytes (a multiple of the page size) at page firstID's offset, to be
  // made durable as due says.
  Error WriteRunDirect(uint32_t firstID, std::span<const uint8_t> data, platform::SyncDue due);

  // The 4096-byte header image at offset 0.
  Error WriteHeader(const HeaderPage& h);
  std::pair<HeaderPage, Error> ReadHeader();
  // Header slot 0 (offset 0) or 1 (the first 4096 bytes of page 1).
  Error WriteSlot(int slot, const HeaderPage& h);
  // The raw 4096-byte image of a slot; `present` is false when the file ends before it.
  struct SlotImage {
    std::array<uint8_t, page::PageSize4K> bytes{};
    bool present = false;
  };
  std::pair<SlotImage, Error> ReadSlot(int slot);

  // Page images that stand in for the file's own (a read-only open's replayed log):
  // ReadPageDirect serves them instead of reading the file.
  void SetOverlay(std::map<uint32_t, Bytes> images) { overlay_ = std::move(images); }

  std::pair<uint64_t, Error> Size() { return f_ ? f_->Size() : std::pair<uint64_t, Error>{0, errClosed()}; }
  Error Truncate(uint64_t size) { return f_ ? f_->Truncate(size) : errClosed(); }
  Error Sync() { return f_ ? f_->Sync() : errClosed(); }

  // Empties the pool (when attached).
  void ClearCache();
  void SetDirtyThreshold(int threshold, std::function<void()> onThreshold);
  std::vector<pool::DirtyPage> CollectDirty();

  // Closes the platform file; EINVAL when already closed. Dirty pages in the pool are
  // not written: pages reach the file only through a commit, which its owner runs (or
  // gives up, clearing the pool) before closing.
  Error Close();
  // Gives the file up without a report: the pool is emptied and the platform file
  // released. Infallible by contract, and only for a file that owes the disk nothing: one
  // whose open failed before anything was written, or one whose owner drops what did not
  // commit (every commit made its own writes durable).
  void Abandon();

 private:
  static Error errClosed();
  std::unique_ptr<platform::File> f_;
  std::unique_ptr<pool::BufferPool> bp_;
  std::map<uint32_t, Bytes> overlay_;
  bool marksRequired_ = false;
};

}  // namespace vorn::core
