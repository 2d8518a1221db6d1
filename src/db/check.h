// The engine behind DB::Check, CheckFile and the vorn tool's check and stat: one walk over
// every structure of an open database that records which pages each uses, checks them,
// and measures them.
//
// The walk reads through the page store's handle (uncommitted changes included) and
// writes nothing. Damage ("corrupt page N: ...") becomes a problem of the report and the
// walk goes on with the next structure; any other error (a failed read) ends it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "vorn/check.h"
#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn::inspect {

// The space one index uses.
struct IndexSpace {
  std::string name;
  IndexType kind = 0;
  uint32_t entryPage = 0;
  uint64_t indexPages = 0;  // B+tree nodes, or chain pages
  uint64_t indexBytes = 0;  // their used bytes (UseSize)
  uint64_t entries = 0;     // leaf or chain entries
  int depth = 0;            // tree levels (1: a root leaf); 0 for a chain
  uint64_t dataPages = 0;   // row data pages (time and primary indexes)
  uint64_t dataBytes = 0;   // their used bytes (data end)
  uint64_t rows = 0;        // live rows on them
};

struct TableSpace {
  std::string name;
  uint64_t catalogPages = 0;  // its heap page, first data page and index catalog pages
  uint64_t totalRows = 0;     // the record's counter
  std::vector<IndexSpace> indexes;
};

struct Survey {
  CheckReport report;
  uint32_t nextFreePage = 0;
  uint64_t freePages = 0;
  uint64_t catalogPages = 0;  // table catalog pages
  std::vector<TableSpace> tables;
};

struct SurveyOptions {
  // Report a log the newest header slot still names (a file not closed cleanly). Off for
  // a database open for writing, whose commits name their logs until the next checkpoint.
  bool expectNoLog = true;
};

// Walks the whole database. The caller holds the database's lock (or is its only user).
std::pair<Survey, Error> Inspect(internal::DBImpl& db, const SurveyOptions& opts);

// The page number in a "corrupt page N: ..." or "page N: ..." message; 0 when none.
uint32_t PageInMessage(const std::string& msg);

}  // namespace vorn::inspect
