// Hostile property lists: each must give a decoding failure, never an assert
// inside libplist, a stack overflow or undefined behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/plist_scan.h"
#include "base/value_codec.h"

using namespace kx;

namespace {

// Appends the low size bytes of v, most significant first.
void putBE(Bytes& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A binary property list from encoded objects (4-byte offsets and references).
Bytes bplist(const std::vector<Bytes>& objects, uint64_t top = 0) {
  // Lays the document out as BinaryScan::run reads it: the header, the objects in order, a 4-byte
  // offset table, then a trailer of six zero bytes, the offset and reference widths, the object
  // count, the top index and the table position.
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (auto& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  uint64_t table = out.size();
  for (auto off : offsets) putBE(out, off, 4);
  out.insert(out.end(), 6, 0);
  out.push_back(4);
  out.push_back(4);
  putBE(out, objects.size(), 8);
  putBE(out, top, 8);
  putBE(out, table, 8);
  return out;
}

Bytes marker(uint8_t type, uint64_t count) {
  Bytes out;
  // Counts below 15 fit the low nibble. Larger ones take 0xF followed by an 8-byte integer object
  // (0x13), a form readCount accepts.
  if (count < 15) {
    out.push_back(static_cast<uint8_t>(type << 4 | count));
  } else {
    out.push_back(static_cast<uint8_t>(type << 4 | 0xF));
    out.push_back(0x13);
    putBE(out, count, 8);
  }
  return out;
}
Bytes ascii(std::string_view s) {
  Bytes out = marker(0x5, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes utf16(std::u16string_view s) {
  Bytes out = marker(0x6, s.size());
  for (char16_t c : s) putBE(out, c, 2);
  return out;
}
Bytes integer(int64_t v) {
  // 0x13 is an integer of 2^3 = 8 bytes.
  Bytes out{0x13};
  putBE(out, static_cast<uint64_t>(v), 8);
  return out;
}
Bytes date(double secondsSince2001) {
  // 0x33 is a date stored as an 8-byte double.
  Bytes out{0x33};
  uint64_t bits;
  std::memcpy(&bits, &secondsSince2001, 8);
  putBE(out, bits, 8);
  return out;
}
Bytes container(uint8_t type, const std::vector<uint64_t>& refs) {
  // A dictionary marker counts pairs, so refs {1, 2, 3, 4} give a count of 2; every ref is a
  // 4-byte object index.
  Bytes out = marker(type, type == 0xD ? refs.size() / 2 : refs.size());
  for (auto r : refs) putBE(out, r, 4);
  return out;
}
Bytes array(const std::vector<uint64_t>& refs) { return container(0xA, refs); }
Bytes dict(const std::vector<uint64_t>& keysThenValues) { return container(0xD, keysThenValues); }

// Opens levels times, then closes all of them: chain("[", "]", 2) is "[[]]".
std::string chain(const char* open, const char* close, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

}  // namespace

TEST(PropertyListScan, BuilderMakesDocumentsLibplistReads) {
  // Object 0 maps key 1 ("k") to array 2, which holds the UTF-16 string 3 and the date 4; date 0
  // since 2001 reads back as 978307200 since 1970.
  auto v = parsePropertyList(bplist({dict({1, 2}), ascii("k"), array({3, 4}), utf16(u"\u4e2d\u6587"), date(0)}));
  ASSERT_TRUE(v.ok()) << v.error().description();
  EXPECT_EQ(*(*v)["k"].asArray()->at(0).asString(), "中文");
  EXPECT_DOUBLE_EQ((*v)["k"].asArray()->at(1).asDate()->secondsSince1970, 978307200.0);
}

TEST(PropertyListScan, NulInStringsAndKeysIsADecodingFailure) {
  // Each case puts U+0000 in a different place: a key or a value, ASCII or UTF-16, the root or
  // inside an array, and after a lone lead surrogate.
  struct Case {
    const char* name;
    Bytes doc;
  } cases[] = {
      {"utf16 key", bplist({dict({1, 2}), utf16(std::u16string(u"\u4e2d\0", 2)), integer(1)})},
      {"ascii key", bplist({dict({1, 2}), ascii(std::string("a\0b", 3)), integer(1)})},
      {"utf16 string value", bplist({dict({1, 2}), ascii("k"), utf16(std::u16string(u"x\0", 2))})},
      {"ascii string root", bplist({ascii(std::string("\0", 1))})},
      {"inside an array", bplist({array({1, 2}), ascii("fine"), utf16(std::u16string(u"\0\u4e2d", 2))})},
      {"lead surrogate then NUL", bplist({utf16(std::u16string(u"\xd800\0", 2))})},
  };
  for (auto& c : cases) {
    auto v = parsePropertyList(c.doc);
    ASSERT_FALSE(v.ok()) << c.name;
    // A refused document must come back as an ordinary codec error, not as an abort inside
    // libplist.
    EXPECT_EQ(v.error().domain, kValueCodecErrorDomain) << c.name;
  }
  // References made only of zeros, decimal and hex, with one, two and three digits.
  const char* xml[] = {
      "<?xml version=\"1.0\"?><plist><dict><key>a&#0;</key><integer>1</integer></dict></plist>",
      "<?xml version=\"1.0\"?><plist><string>&#x000;</string></plist>",
      "<?xml version=\"1.0\"?><plist><array><string>&#00;b</string></array></plist>",
  };
  for (auto* x : xml) EXPECT_FALSE(parsePropertyList(std::string_view(x)).ok()) << x;
  std::string rawNul = "<?xml version=\"1.0\"?><plist><string>a";
  rawNul += '\0';
  rawNul += "b</string></plist>";
  EXPECT_FALSE(parsePropertyList(rawNul).ok());
  // Other character references still read.
  auto ok = parsePropertyList(std::string_view("<?xml version=\"1.0\"?><plist><string>&#65;&#x10;</string></plist>"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok->asString(), "A\x10");
}

TEST(PropertyListScan, CommittedFuzzFindingReplays) {
  std::ifstream in(KX_SOURCE_DIR "/framework/base/value_codec_fuzz_corpus/bplist_utf16_key_with_nul", std::ios::binary);
  Bytes doc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Pinning the size makes a missing or truncated corpus file fail here instead of passing as an
  // empty, unparsable document.
  ASSERT_EQ(doc.size(), 113u);
  EXPECT_FALSE(parsePropertyList(doc).ok());
}

TEST(PropertyListScan, DeepNestingIsRefusedBeforeParsingInEveryFormat) {
  const int levels = 100000;
  std::vector<Bytes> objects;
  // Array i refers to object i + 1, and the final integer ends a chain 100000 arrays deep.
  for (int i = 0; i < levels; ++i) objects.push_back(array({static_cast<uint64_t>(i + 1)}));
  objects.push_back(integer(1));
  auto bin = parsePropertyList(bplist(objects));
  ASSERT_FALSE(bin.ok());
  // Binary and XML report the same code; JSON reports its own.
  EXPECT_EQ(bin.error().code, 4);
  auto xml = parsePropertyList("<?xml version=\"1.0\"?><plist>" + chain("<array>", "</array>", levels) + "</plist>");
  ASSERT_FALSE(xml.ok());
  EXPECT_EQ(xml.error().code, 4);
  auto json = parseJSON(chain("[", "]", levels));
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().code, 8);

  // The cap itself: as deep as the other formats allow, and one more.
  for (int depth : {kMaxValueDepth, kMaxValueDepth + 1}) {
    // kMaxValueDepth arrays put the integer exactly at the cap, so the document parses; one more
    // array goes past it.
    std::vector<Bytes> o;
    for (int i = 0; i < depth; ++i) o.push_back(array({static_cast<uint64_t>(i + 1)}));
    o.push_back(integer(7));
    EXPECT_EQ(parsePropertyList(bplist(o)).ok(), depth == kMaxValueDepth) << depth;
  }
  // End tags inside comments and CDATA do not hide nesting.
  std::string hidden = "<?xml version=\"1.0\"?><plist>" + chain("<array>", "", 200) + "<!-- " +
                       chain("</array>", "", 200) + " --><string><![CDATA[" + chain("</array>", "", 200) +
                       "]]></string>" + chain("<array>", "", 200) + "</plist>";
  // The end tags inside the comment and the CDATA are not markup, so the document holds 400
  // <array> starts and no real end tag, and it must still fail.
  EXPECT_FALSE(parsePropertyList(hidden).ok());
}

TEST(PropertyListScan, SharedReferencesAndCyclesAreBounded) {
  // Each level holds the next one twice: 2^60 values once libplist copies them.
  std::vector<Bytes> objects;
  // Level i refers to level i + 1 twice, so the count d levels above the integer is 2^(d+1) - 1;
  // it passes kMaxPropertyListObjects at d = 20, long before the root.
  for (int i = 0; i < 60; ++i) objects.push_back(array({uint64_t(i + 1), uint64_t(i + 1)}));
  objects.push_back(integer(1));
  EXPECT_EQ(scanBinaryPropertyList(bplist(objects).data(), bplist(objects).size(), kMaxValueDepth),
            PlistScan::TooManyObjects);
  EXPECT_FALSE(parsePropertyList(bplist(objects)).ok());
  // A little sharing is fine.
  auto shared = parsePropertyList(bplist({array({1, 1, 1}), ascii("same")}));
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->asArray()->size(), 3u);
  // Cycles and dangling references.
  EXPECT_FALSE(parsePropertyList(bplist({array({1}), array({0})})).ok());
  EXPECT_FALSE(parsePropertyList(bplist({array({0})})).ok());
  EXPECT_FALSE(parsePropertyList(bplist({array({5})})).ok());
  // The string marker at offset 8 becomes 0x5F, so its length comes from an inserted 8-byte
  // integer.
  auto huge = bplist({ascii("abc")});
  huge[8] = 0x5F;  // a count that runs past the end
  huge.insert(huge.begin() + 9, {0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_FALSE(parsePropertyList(huge).ok());
}

TEST(PropertyListScan, DatesOutsideTheInt32RangeAreRefusedBothWays) {
  // Past both int32 ends, plus NaN, which fails every comparison in dateInRange.
  for (double secs : {1e12, -1e12, 2147483648.0, -2147483649.5, std::nan("")}) {
    EXPECT_FALSE(parsePropertyList(bplist({date(secs)})).ok()) << secs;
  }
  // The exact int32 ends and a fraction all load; in seconds since 1970 each gains 978307200.
  for (double secs : {2147483647.0, -2147483648.0, 0.5}) {
    auto v = parsePropertyList(bplist({date(secs)}));
    ASSERT_TRUE(v.ok()) << secs;
    EXPECT_NEAR(v->asDate()->secondsSince1970, secs + 978307200.0, 1.0) << secs;
  }
  // Out of range (years 9999, 0000, 1900), not in the one accepted form (garbage, fractional
  // seconds), or an invalid month.
  const char* badXml[] = {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "1900-01-01T00:00:00Z", "garbage",
                          "2020-01-01T00:00:00.5Z", "2020-13-01T00:00:00Z"};
  for (auto* d : badXml) {
    std::string doc = std::string("<?xml version=\"1.0\"?><plist><dict><key>d</key><date>") + d + "</date></dict></plist>";
    EXPECT_FALSE(parsePropertyList(doc).ok()) << d;
  }
  auto good = parsePropertyList(std::string_view("<?xml version=\"1.0\"?><plist><date>2020-01-01T00:00:00Z</date></plist>"));
  ASSERT_TRUE(good.ok());
  // 18262 days after 1970-01-01, times 86400.
  EXPECT_DOUBLE_EQ(good->asDate()->secondsSince1970, 1577836800.0);

  // Writing: refused past the range, exact at its ends, never a rounding into the next range.
  for (double since1970 : {1e12, -1e12, 978307200.0 + 2147483648.0, std::nan(""), double(INFINITY)}) {
    // 978307200 + 2147483648 is exactly the excluded upper bound in seconds since 2001; NaN and
    // infinity have no int32 value at all.
    EXPECT_FALSE(toXMLPropertyList(Value(Array{Value(Date{since1970})})).ok()) << since1970;
    EXPECT_FALSE(toBinaryPropertyList(Value(Date{since1970})).ok()) << since1970;
  }
  for (double since1970 : {978307200.0 + 2147483647.9999995, 978307200.0 - 2147483648.0, 1577836800.25}) {
    // Both ends of the range and a quarter second must encode and read back within a second.
    auto bin = toBinaryPropertyList(Value(Date{since1970}));
    ASSERT_TRUE(bin.ok()) << since1970;
    auto back = parsePropertyList(*bin);
    ASSERT_TRUE(back.ok()) << since1970;
    EXPECT_NEAR(back->asDate()->secondsSince1970, since1970, 1.0) << since1970;
  }
}

// Long containers are read in one pass: a repeated key replaces the earlier
// value in its place, and 100,000 keys or elements decode (a quadratic reader
// would hold the run loop for minutes here).
TEST(PropertyListScan, LongDictionariesAndArraysDecodeInOnePass) {
  // Keys 1, 2, 1 are "b", "a", "b" with values 1, 2, 3: the second "b" replaces 1 with 3, but "b"
  // stays first.
  auto dup = parsePropertyList(bplist({dict({1, 2, 1, 3, 4, 5}), ascii("b"), ascii("a"), integer(1), integer(2),
                                       integer(3)}));
  ASSERT_TRUE(dup.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : *dup->asDictionary()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ((*dup)["b"].integerValue(), 3);
  EXPECT_EQ((*dup)["a"].integerValue(), 2);

  const uint64_t n = 100000;
  std::vector<Bytes> objects(2);  // 0: the root dictionary, 1: an array
  std::vector<uint64_t> keyRefs, values;
  for (uint64_t i = 0; i < n; ++i) {
    // Keys take indexes 2..100001 and integers 100002..200001; the slots 0 and 1 are filled in
    // below.
    keyRefs.push_back(objects.size());
    objects.push_back(ascii("k" + std::to_string(i)));
  }
  for (uint64_t i = 0; i < n; ++i) {
    values.push_back(objects.size());
    objects.push_back(integer(static_cast<int64_t>(i)));
  }
  objects[1] = array(values);
  keyRefs.push_back(2);  // "k0" once more, now naming the array
  values.push_back(1);
  keyRefs.insert(keyRefs.end(), values.begin(), values.end());
  // The expanded count stays under kMaxPropertyListObjects even though every integer is referenced
  // twice: 1 + 100001 keys + 100000 integers + an array of 100001 = 300003.
  objects[0] = dict(keyRefs);
  auto back = parsePropertyList(bplist(objects));
  ASSERT_TRUE(back.ok()) << back.error().description();
  ASSERT_EQ(back->asDictionary()->size(), n);
  // The repeated "k0" keeps its first position and now holds the array.
  EXPECT_EQ(back->asDictionary()->begin()->first, "k0");
  EXPECT_EQ((*back)["k0"].asArray()->size(), n);
  EXPECT_EQ((*back)["k99999"].integerValue(), 99999);
  // The same size in JSON: {"k0":0,"k1":1,...}.
  std::string json = "{";
  for (int i = 0; i < 100000; ++i) json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  json += "}";
  auto j = parseJSON(json);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->asDictionary()->size(), 100000u);
}
