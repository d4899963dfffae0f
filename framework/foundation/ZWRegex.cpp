// Compiles patterns through a shared cache and walks their matches with PCRE2 under per-thread
// limits. firstMatchWithPattern and matchesWithPattern both go through compile and then
// forEachMatch, and differ only in whether the callback stops at the first match. The escaping
// helper is separate and works byte by byte.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "foundation/ZWRegex.h"

#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>

#include "log/ZWNLog.h"

namespace kx {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

struct Compiled {
  std::shared_ptr<pcre2_code> code;
  std::string error;
};

// Patterns are the framework's own constants: compile each once.
Compiled compile(std::string_view pattern) {
  static std::mutex mutex;
  // The cache is never freed, so it stays usable during static destruction; std::less<> lets a
  // string_view find a std::string key without a copy.
  static auto* cache = new std::map<std::string, Compiled, std::less<>>();
  std::lock_guard lock(mutex);
  auto it = cache->find(pattern);
  if (it != cache->end()) return it->second;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset,
                                   nullptr);
  Compiled c;
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    c.error = std::string(reinterpret_cast<char*>(buf)) + " at offset " + std::to_string(offset);
  } else {
    c.code.reset(code, CodeDeleter());
  }
  // Failed compiles are cached with their error text too; once 256 patterns are stored, new ones
  // are compiled on every call and not kept.
  if (cache->size() < 256) cache->emplace(std::string(pattern), c);
  return c;
}

struct MatchContext {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  MatchContext() {
    pcre2_set_match_limit(ctx, 1000000);
    pcre2_set_depth_limit(ctx, 10000);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

template <class F>
bool forEachMatch(const Compiled& c, std::string_view text, F&& f) {
  // There is one context per thread, with the limits set once; a match that exceeds them returns
  // an error instead of running on.
  thread_local MatchContext mc;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(c.code.get(), nullptr), &pcre2_match_data_free);
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(c.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.get(),
                         mc.ctx);
    // Returns true when matching ended normally; any other error, such as a hit limit, returns
    // false and ends the walk after the matches already passed to f.
    if (rc < 0) return rc == PCRE2_ERROR_NOMATCH;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    uint32_t pairs = pcre2_get_ovector_count(md.get());
    RegexMatch m;
    for (uint32_t i = 0; i < pairs; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) m.ranges.emplace_back(std::string::npos, 0);
      else m.ranges.emplace_back(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    if (!f(m)) return true;
    // An empty match would be found again at the same place, so the search restarts one byte past
    // it.
    PCRE2_SIZE next = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    start = next;
  }
  return true;
}

}  // namespace

std::optional<std::string> firstMatchWithPattern(std::string_view text, std::string_view pattern) {
  Compiled c = compile(pattern);
  if (!c.code) {
    ZWNLOG(ZWNLogLevelError, "匹配方案错误:%@", c.error);
    return std::nullopt;
  }
  std::optional<std::string> found;
  // A pattern without a group 1, or a group 1 that took no part, yields an empty string, not none.
  forEachMatch(c, text, [&](const RegexMatch& m) {
    if (m.ranges.size() > 1 && m.ranges[1].first != std::string::npos)
      found = std::string(text.substr(m.ranges[1].first, m.ranges[1].second));
    else found = std::string();
    return false;
  });
  if (!found) ZWNLOG(ZWNLogLevelError, "没有找到匹配内容 %@", std::string(pattern));
  return found;
}

std::optional<std::vector<RegexMatch>> matchesWithPattern(std::string_view text, std::string_view pattern) {
  Compiled c = compile(pattern);
  if (!c.code) return std::nullopt;
  std::vector<RegexMatch> out;
  forEachMatch(c, text, [&](const RegexMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

}  // namespace kx

std::optional<std::string> ZWNSStringFactory::escapeContainChineseString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Bytes are compared one at a time, so the UTF-8 bytes of non-ASCII text, all 0x80 or above,
  // never match a listed character; '/' becomes "%2F".
  static const std::string_view kEscaped = "?!@#$^&%*+,:;='\"`<>()[]{}/\\| ";
  std::string out;
  out.reserve(text->size());
  for (char c : *text) {
    if (kEscaped.find(c) != std::string_view::npos) {
      static const char* hex = "0123456789ABCDEF";
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}
