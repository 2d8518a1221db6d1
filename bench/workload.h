// Workload W: the time-series job Vorn is built for, run on Vorn and on SQLite in the
// same process run (each engine in a child process, so that peak memory is its own).
#pragma once

namespace vorn::bench {

int RunWorkload(int argc, char** argv);

}  // namespace vorn::bench
