/*
 * Moves pages and header images between memory and one open platform file. Page reads and writes
 * go to the buffer pool once one is attached, and a pool miss comes back through the direct read,
 * which verifies the checksum. Pooled writes stay in memory until the owner collects the dirty
 * pages and writes them with the direct functions. Once the file handle is released, direct
 * transfers return EINVAL.
 */
#include "storage/page_file.h"

#include "storage/page_checksum.h"

#include <algorithm>
#include <cerrno>

namespace vorn::core {

std::pair<std::unique_ptr<PageFile>, Error> PageFile::Open(const std::string& path, platform::FileSystem& fs,
                                                          bool readOnly, bool* created) {
  auto [f, err] = fs.Open(path, readOnly ? platform::OpenMode::ReadOnly : platform::OpenMode::ReadWrite, created);
  if (err) return {nullptr, err};
  return {std::make_unique<PageFile>(std::move(f)), Error()};
}

Error PageFile::errClosed() { return Error::FromErrno(EINVAL); }

void PageFile::InitBufferPool(uint32_t capacity) {
  // The loader captures this, so the object must stay at its address while the pool can call it.
  bp_ = std::make_unique<pool::BufferPool>(
      capacity, [this](uint32_t id, page::PageSpan b) { return ReadPageDirect(id, b); });
}

Error PageFile::ReadPage(uint32_t pageID, page::PageSpan buf) {
  return bp_ ? bp_->ReadPage(pageID, buf) : ReadPageDirect(pageID, buf);
}

Error PageFile::WritePage(uint32_t pageID, page::ConstPageSpan buf) {
  if (!bp_) return WritePageDirect(pageID, buf);
  // The pool's write reports no error, so success here means only that the pool took the image,
  // not that it is on disk.
  bp_->WritePage(pageID, buf);
  return Error();
}

Error PageFile::ReadPageDirect(uint32_t pageID, page::PageSpan buf) {
  if (Error err = ReadPageRaw(pageID, buf)) return err;
  return page::VerifyChecksum(pageID, buf, marksRequired_);
}

Error PageFile::ReadPageRaw(uint32_t pageID, page::PageSpan buf) {
  if (!f_) return errClosed();
  // PageOffset subtracts 1 in 32 bits, so id 0 would wrap to 4294967295 and address far past any
  // real page.
  if (pageID == 0) return Error::Corrupt(0, "page id 0 is no page");
  if (!overlay_.empty()) {
    if (auto it = overlay_.find(pageID); it != overlay_.end()) {
      // An image shorter than a page fills only the front of buf; the rest keeps what the caller
      // had there.
      std::copy_n(it->second.begin(), std::min(it->second.size(), buf.size()), buf.begin());
      return Error();
    }
  }
  return f_->ReadAt(PageOffset(pageID), buf);
}

Error PageFile::WritePageDirect(uint32_t pageID, page::ConstPageSpan buf) {
  if (!f_) return errClosed();
  if (pageID == 0) return Error::Corrupt(0, "page id 0 is no page");
  return f_->WriteAt(PageOffset(pageID), buf);
}

Error PageFile::WritePagesDirect(uint32_t firstID, std::span<const page::ConstPageSpan> images,
                                 platform::SyncDue due) {
  if (!f_) return errClosed();
  if (firstID == 0) return Error::Corrupt(0, "page id 0 is no page");
  // The pieces are views, so the images must outlive the call. With firstID 3, two images cover
  // bytes 36864 to 69631.
  std::vector<platform::ConstBytes> pieces(images.begin(), images.end());
  return f_->WriteVAt(PageOffset(firstID), pieces, due);
}

Error PageFile::WriteRunDirect(uint32_t firstID, std::span<const uint8_t> data, platform::SyncDue due) {
  if (!f_) return errClosed();
  if (firstID == 0) return Error::Corrupt(0, "page id 0 is no page");
  const platform::ConstBytes piece[] = {data};
  return f_->WriteVAt(PageOffset(firstID), piece, due);
}

Error PageFile::WriteHeader(const HeaderPage& h) {
  if (!f_) return errClosed();
  std::array<uint8_t, page::PageSize4K> buf{};
  h.Marshal(buf);
  return f_->WriteAt(0, buf);
}

Error PageFile::WriteSlot(int slot, const HeaderPage& h) {
  if (!f_) return errClosed();
  std::array<uint8_t, page::PageSize4K> buf{};
  h.Marshal(buf);
  // Slot 1 starts at 4096, directly after slot 0.
  return f_->WriteAt(slot == 0 ? 0 : PageOffset(1), buf);
}

std::pair<PageFile::SlotImage, Error> PageFile::ReadSlot(int slot) {
  SlotImage img;
  if (!f_) return {img, errClosed()};
  Error err = f_->ReadAt(slot == 0 ? 0 : PageOffset(1), img.bytes);
  // A file too short for the slot is an answer, not a failure: present stays false.
  if (err == platform::ErrEOF) return {img, Error()};
  if (err) return {img, err};
  img.present = true;
  return {img, Error()};
}

std::pair<HeaderPage, Error> PageFile::ReadHeader() {
  if (!f_) return {HeaderPage{}, errClosed()};
  std::array<uint8_t, page::PageSize4K> buf{};
  if (Error err = f_->ReadAt(0, buf)) return {HeaderPage{}, err};
  return {HeaderPage::Unmarshal(buf), Error()};
}

void PageFile::ClearCache() {
  if (bp_) bp_->ClearAll();
}

void PageFile::SetDirtyThreshold(int threshold, std::function<void()> onThreshold) {
  if (bp_) bp_->SetDirtyThreshold(threshold, std::move(onThreshold));
}

std::vector<pool::DirtyPage> PageFile::CollectDirty() {
  return bp_ ? bp_->CollectDirty() : std::vector<pool::DirtyPage>{};
}

void PageFile::Abandon() {
  ClearCache();
  f_.reset();
}

Error PageFile::Close() {
  if (!f_) return errClosed();
  Error err = f_->Close();
  // Released even when closing failed, so a second Close returns EINVAL.
  f_.reset();
  return err;
}

}  // namespace vorn::core
