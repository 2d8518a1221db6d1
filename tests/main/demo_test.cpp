// Runs the built demo program in a scratch directory and compares its whole output with
// the expected text, twice (the program removes and recreates its file each run).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<std::string, int> RunIn(const std::filesystem::path& dir, const std::string& exe) {
  std::string cmd = "cd '" + dir.string() + "' && '" + exe + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, status};
}

TEST(Demo, PrintsTheExpectedSequenceEveryRun) {
  const char* exe = std::getenv("VORN_DEMO");
  ASSERT_NE(exe, nullptr) << "VORN_DEMO must name the built demo program";
  const std::string expected = ReadFile(std::filesystem::path(__FILE__).parent_path() / "demo_expected.txt");
  ASSERT_FALSE(expected.empty());

  auto dir = std::filesystem::temp_directory_path() / ("vorn-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int run = 0; run < 2; run++) {
    auto [out, status] = RunIn(dir, exe);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, expected) << "run " << run;
    EXPECT_TRUE(std::filesystem::exists(dir / "demo.db"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
