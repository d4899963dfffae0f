// The reference receiver's own known-answer tests (tools/receiver/tests), run
// here so a broken peer shows up as such and not as a client failure.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

TEST(ReferenceReceiver, OwnKnownAnswerTestsPass) {
  const std::string dir = std::string(KX_SOURCE_DIR) + "/tools/receiver";
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "unittest", "discover", "-s", dir + "/tests"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = {"PYTHONPATH=" + dir, "PATH=/usr/bin:/bin"};
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the unittest output above";
}
