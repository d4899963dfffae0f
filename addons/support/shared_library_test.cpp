/*
 * Exercises SharedLibrary against the real dynamic loader. A missing path must fail and print the
 * loader's message. A present library must load, reload over itself and free.
 */
#include "support/shared_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(SharedLibrary, MissingPathPrintsTheLoaderMessageAndFails) {
  SharedLibrary lib;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(lib.Load("/nonexistent/libkx-nothing.so"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("error msg:", 0), 0u) << out;
  // The loader's message names the file it could not open.
  EXPECT_NE(out.find("libkx-nothing.so"), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n') << "no line end after the loader's message";
  EXPECT_FALSE(lib.IsLoaded());
  lib.Free();  // nothing held: nothing happens
  EXPECT_FALSE(lib.IsLoaded());
}

TEST(SharedLibrary, LoadsFreesAndReloads) {
  SharedLibrary lib;
  // A bare soname is found through the loader's search path. This assumes libm.so.6 is installed.
  ASSERT_TRUE(lib.Load("libm.so.6"));
  EXPECT_TRUE(lib.IsLoaded());
  ASSERT_TRUE(lib.Load("libm.so.6"));  // the first handle is closed, not leaked
  lib.Free();
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_EQ(lib.GetCurrentDllPath("anything"), "");
}

}  // namespace
