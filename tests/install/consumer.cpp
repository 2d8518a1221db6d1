// An application of the installed library: it sees only the installed public headers.
// Writes a row, reads it back and checks the file; prints "ok" and exits 0 when all works.
#include <cstdio>
#include <string>

#include "vorn/check.h"
#include "vorn/db.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn-consumer FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::remove(path.c_str());
  {
    auto [db, err] = vorn::DB::Open(path);
    if (err) return std::fprintf(stderr, "open: %s\n", err.Message().c_str()), 1;
    const std::vector<vorn::FieldInfo> fields = {{vorn::FieldType_8byte, "TS"}, {vorn::FieldType_4byte, "V"}};
    auto [t, terr] = db->CreateTable("T", fields);
    if (terr) return std::fprintf(stderr, "create: %s\n", terr.Message().c_str()), 1;
    if (auto e = t->CreateIndex("idx_TS", vorn::IndexTypeTime, {0})) return 1;
    if (auto [id, e] = t->InsertRow({{"TS", uint64_t{1000}}, {"V", int32_t{7}}}); e) return 1;
    if (auto e = db->Close()) return std::fprintf(stderr, "close: %s\n", e.Message().c_str()), 1;
  }
  auto [report, err] = vorn::CheckFile(path);
  if (err || !report.ok() || report.rows != 1) {
    std::fprintf(stderr, "check: %s, %zu problems\n", err.Message().c_str(), report.problems.size());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
