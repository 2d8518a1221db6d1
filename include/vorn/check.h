// The integrity check of a whole database file: what DB::Check and CheckFile report.
//
//   auto [report, err] = vorn::CheckFile("data.vorn");   // opens the file read-only
//   if (err) ...                                         // could not be read at all
//   for (const vorn::CheckProblem& p : report.problems) std::cout << p.Text() << "\n";
//
// The check reads every page the file uses and never writes one. It reports every
// problem it finds, not only the first: pages used twice or by nothing, damaged B+trees,
// chains and data pages, rows an index should hold and does not, index entries naming no
// row, table counters that disagree with the rows, and a log left by an interrupted
// commit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "vorn/options.h"

namespace vorn {

struct CheckProblem {
  uint32_t page = 0;  // the page the problem lies in; 0 for the file header
  std::string what;   // what is wrong, in words

  // "page N: what".
  std::string Text() const { return "page " + std::to_string(page) + ": " + what; }
};

struct CheckReport {
  std::vector<CheckProblem> problems;  // in the order found
  uint32_t pages = 0;                  // pages the file allocates (2 .. NextFreePage - 1)
  uint32_t tables = 0;
  uint64_t rows = 0;  // live rows found through the tables' holding indexes

  // True when nothing is wrong.
  bool ok() const { return problems.empty(); }
};

// Opens the file at path read-only (opts.readOnly is forced) and checks it. A file whose
// catalog is too damaged to open gives a report naming that damage; a file that cannot be
// opened at all (missing, locked, not a Vorn database) or read gives the error.
std::pair<CheckReport, Error> CheckFile(const std::string& path, const Options& opts = {});

}  // namespace vorn
