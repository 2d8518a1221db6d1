// The write side at scale, Vorn and SQLite side by side: batch ingest, and an index built
// over a populated table.
#pragma once

namespace vorn::bench {

int RunWriteBench(int argc, char** argv);

}  // namespace vorn::bench
