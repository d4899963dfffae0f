/*
 * Tests the path helpers on real folders made under KX_TEST_TMP or /tmp: the separator table, the
 * recursive listing with its hidden-name and link rules, and the message printed for a path that
 * is not a directory.
 */
#include "pathkit/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// A private folder, removed when the test program ends.
std::string TempDir() {
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  // One static list serves every call, so its destructor removes all the folders at program exit,
  // after the tests have run.
  static Cleanup cleanup;
  const char* base = std::getenv("KX_TEST_TMP");
  std::string tmpl = std::string(base ? base : "/tmp") + "/pathkit-utils-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl then holds the new folder's name.
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  cleanup.dirs.push_back(tmpl);
  return tmpl;
}

void Write(const std::string& path, size_t size) { std::ofstream(path) << std::string(size, 'x'); }

TEST(PathUtils, RemoveExtraFileSeparatorTable) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b///c", "/a/b/c"}, {"//", "/"}, {"a/", "a/"}, {"", ""}, {"x", "x"}, {"a//", "a/"}};
  for (auto& c : cases) EXPECT_EQ(utils::RemoveExtraFileSeparator(c.in), c.out) << c.in;
}

TEST(PathUtils, ListsFilesRecursivelySkipsHiddenAndNeverFollowsLinks) {
  const std::string root = TempDir();
  ASSERT_TRUE(utils::CreateDir(root + "/d1/d2"));
  Write(root + "/a.txt", 3);
  Write(root + "/.hidden", 100);
  Write(root + "/d1/d2/b.bin", 5);
  ASSERT_EQ(mkdir((root + "/.hiddendir").c_str(), 0700), 0);
  Write(root + "/.hiddendir/c", 7);
  // A link back to the root would recurse forever if followed.
  ASSERT_EQ(symlink(root.c_str(), (root + "/d1/loop").c_str()), 0);

  std::vector<std::string> files;
  uint64_t total = 0;
  utils::GetDirectoryFiles(root, files, total);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "d1/d2/b.bin", "d1/loop"}));
  // lstat gives a symbolic link the length of its target text, here root, so d1/loop adds
  // root.size() bytes: a 24-character root gives 3 + 5 + 24 = 32, and .hidden and .hiddendir/c add
  // nothing.
  uint64_t linkSize = static_cast<uint64_t>(root.size());
  EXPECT_EQ(total, 3u + 5u + linkSize);
}

TEST(PathUtils, ListingANonDirectoryPrintsInvalidPath) {
  const std::string root = TempDir();
  Write(root + "/f", 1);
  std::vector<std::string> files;
  uint64_t total = 0;
  testing::internal::CaptureStdout();
  utils::GetDirectoryFiles(root + "/f", files, total);
  // Flushes printf's buffer so the message reaches the captured stream before it is read.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid path: " + root + "/f\n");
  EXPECT_TRUE(files.empty());
}

}  // namespace
