#include "storage/page_file.h"

#include <cerrno>

namespace vorn::core {

std::pair<std::unique_ptr<File>, Error> File::OpenFile(const std::string& path, platform::FileSystem& fs) {
  auto [f, err] = fs.Open(path);
  if (err) return {nullptr, err};
  return {std::make_unique<File>(std::move(f)), Error()};
}

Error File::errClosed() { return Error::FromErrno(EINVAL); }

void File::InitBufferPool(uint32_t capacity) {
  bp_ = std::make_unique<pool::BufferPool>(
      capacity, [this](uint32_t id, page::PageSpan b) { return readPageDisk(id, b); },
      [this](uint32_t id, page::ConstPageSpan b) { return writePageDisk(id, b); });
}

Error File::ReadPage(uint32_t pageID, page::PageSpan buf) {
  return bp_ ? bp_->ReadPage(pageID, buf) : readPageDisk(pageID, buf);
}

Error File::WritePage(uint32_t pageID, page::ConstPageSpan buf) {
  return bp_ ? bp_->WritePage(pageID, buf) : writePageDisk(pageID, buf);
}

Error File::readPageDisk(uint32_t pageID, page::PageSpan buf) {
  if (!f_) return errClosed();
  if (pageID == 0) return Error::Corrupt(0, "page id 0 is no page");
  return f_->ReadAt(PageOffset(pageID), buf);
}

Error File::writePageDisk(uint32_t pageID, page::ConstPageSpan buf) {
  if (!f_) return errClosed();
  if (pageID == 0) return Error::Corrupt(0, "page id 0 is no page");
  return f_->WriteAt(PageOffset(pageID), buf);
}

Error File::WritePagesDirect(uint32_t firstID, std::span<const page::ConstPageSpan> images) {
  if (!f_) return errClosed();
  if (firstID == 0) return Error::Corrupt(0, "page id 0 is no page");
  std::vector<platform::ConstBytes> pieces(images.begin(), images.end());
  return f_->WriteVAt(PageOffset(firstID), pieces);
}

Error File::WriteRunDirect(uint32_t firstID, std::span<const uint8_t> data) {
  if (!f_) return errClosed();
  if (firstID == 0) return Error::Corrupt(0, "page id 0 is no page");
  return f_->WriteAt(PageOffset(firstID), data);
}

Error File::WriteHeader(const HeaderPage& h) {
  if (!f_) return errClosed();
  std::array<uint8_t, page::PageSize4K> buf{};
  h.Marshal(buf);
  return f_->WriteAt(0, buf);
}

std::pair<HeaderPage, Error> File::ReadHeader() {
  if (!f_) return {HeaderPage{}, errClosed()};
  std::array<uint8_t, page::PageSize4K> buf{};
  if (Error err = f_->ReadAt(0, buf)) return {HeaderPage{}, err};
  return {HeaderPage::Unmarshal(buf), Error()};
}

void File::ClearCache() {
  if (bp_) bp_->ClearAll();
}

void File::SetDirtyThreshold(int threshold, std::function<void()> onThreshold) {
  if (bp_) bp_->SetDirtyThreshold(threshold, std::move(onThreshold));
}

std::vector<pool::DirtyPage> File::CollectDirty() {
  return bp_ ? bp_->CollectDirty() : std::vector<pool::DirtyPage>{};
}

void File::FlushBufferPool() {
  if (bp_) bp_->Flush();
}

Error File::Close() {
  if (!f_) return errClosed();
  if (bp_) bp_->Close();
  Error err = f_->Close();
  f_.reset();
  return err;
}

}  // namespace vorn::core
