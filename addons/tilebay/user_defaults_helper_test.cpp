// Exec lines of autostart entries: what the helper writes, read back by the
// helper and by GLib's key-file and shell-word parsers (an independent reader
// of the same quoting rules), for hostile paths.
#include "tilebay/user_defaults_helper.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The program GLib's readers see in an entry: the key file's value
// unescaping, shell-word splitting, then "%%" collapsed as the Desktop Entry
// rules ask.
std::optional<std::string> GLibProgram(const std::string& entry) {
  // Yields nothing when GLib cannot load the entry, finds no Exec, or splits Exec into anything
  // other than exactly one word. Any extra argument the quoting let through therefore fails the
  // comparison.
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> program;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
      std::string arg = argv[0], out;
      for (size_t i = 0; i < arg.size(); ++i) {
        out += arg[i];
        // The same "%%" collapse as FirstExecArgument, and a lone "%" is kept.
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
      }
      program = out;
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(file);
  return program;
}

// Type=Application is included so ResolveEntry does not skip the entry.
std::string Entry(const std::string& exec) { return "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec + "\n"; }

}  // namespace

TEST(UserDefaultsHelper, ExecLinesKeepEveryPathOneArgument) {
  // Each path tests one escape: spaces, double quotes, percent with a field code, and shell
  // expansion characters. Others cover shell operators, backslash sequences that look like value
  // escapes, non-ASCII text, a trailing backslash, repeated percent signs, and text that looks
  // like a key or group.
  const std::string table[] = {
      "/opt/My App/run",   "/opt/say \"hi\"/run", "/opt/100% sure/%U", "/opt/$HOME/`id`/a\\b",
      "/opt/it's;rm -rf ~&|<>*?#()", "/opt/\\s\\n\\\\",   "/opt/ünïcødé/日本", "/opt/trailing\\",
      "/opt/%%%", "/opt/a=b/[Desktop Entry]",
  };
  for (const auto& path : table) {
    auto exec = UserDefaultsHelper::ExecLine(path);
    ASSERT_TRUE(exec) << path;
    // Both the helper and GLib must read back exactly the path that was written.
    EXPECT_EQ(UserDefaultsHelper::ResolveEntry(Entry(*exec)), path) << *exec;
    EXPECT_EQ(GLibProgram(Entry(*exec)), path) << *exec;
  }
}

TEST(UserDefaultsHelper, RandomPrintablePathsRoundTrip) {
  // The fixed seed gives the same 2000 paths on every run.
  std::mt19937 rng(20261214);
  const std::string alphabet =
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCZ[\\]^_`abcz{|}~\xc3\xa9";  // ends in a UTF-8 é
  for (int n = 0; n < 2000; ++n) {
    std::string path = "/";
    const int length = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) {
      // k never reaches the last byte of the alphabet. Index size - 2, the first byte of é, stands
      // for the whole two-byte character, so no lone continuation byte is produced.
      size_t k = rng() % (alphabet.size() - 1);
      if (k == alphabet.size() - 2) path += "\xc3\xa9";
      else path += alphabet[k];
    }
    auto exec = UserDefaultsHelper::ExecLine(path);
    ASSERT_TRUE(exec) << path;
    ASSERT_EQ(UserDefaultsHelper::ResolveEntry(Entry(*exec)), path) << *exec;
    ASSERT_EQ(GLibProgram(Entry(*exec)), path) << *exec;
  }
}

TEST(UserDefaultsHelper, ControlCharactersAreRefused) {
  // Covers every control character from 1 to 31; NUL and DEL are checked separately below.
  for (char c = 1; c < 0x20; ++c) {
    EXPECT_FALSE(UserDefaultsHelper::ExecLine(std::string("/opt/a") + c + "b")) << int(c);
  }
  EXPECT_FALSE(UserDefaultsHelper::ExecLine("/opt/a\x7f"));
  // The explicit length of 8 keeps the NUL inside the string instead of ending it.
  EXPECT_FALSE(UserDefaultsHelper::ExecLine(std::string("/opt/a\0b", 8)));
  EXPECT_FALSE(UserDefaultsHelper::ExecLine(""));
}

TEST(UserDefaultsHelper, EntryFileNamesAreOneSafeComponentPerPath) {
  EXPECT_NE(UserDefaultsHelper::EntryFileName("/a/run"), UserDefaultsHelper::EntryFileName("/b/run"));
  // Each name must be one path component: no '/', no leading dot, and ending in ".desktop".
  for (const std::string path : {"/", "/..", "/opt/../..", "/opt/.hidden", "/opt/a b/c d", "/opt/x/"}) {
    const std::string name = UserDefaultsHelper::EntryFileName(path);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_NE(name[0], '.') << name;
    EXPECT_EQ(name.substr(name.size() - 8), ".desktop") << name;
  }
}
