/*
 * Tests for the TLV box and the key list it stores its records in. Boxes are filled through the
 * typed puts, serialised, parsed back, and compared against byte strings built by hand with
 * appendRecord. Tables cover malformed parse input and the capacity rules of tlv_box_get_bytes.
 * The key list is driven with a counting release function, so the tests can check exactly when it
 * frees a value. Every box is held in Box, whose deleter calls tlv_box_destroy, so each test frees
 * its boxes on every exit path, including a failed ASSERT.
 */
#include "crypto/zw_tlv_box.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct BoxDeleter {
  void operator()(tlv_box* b) const { tlv_box_destroy(b); }
};
using Box = std::unique_ptr<tlv_box, BoxDeleter>;

// Writes the type and the length as four little-endian bytes each, through uint32_t so that a
// negative length such as -1 becomes FF FF FF FF. For example, type 5 with length 3 gives 05 00 00
// 00 03 00 00 00. The value bytes are appended whatever the length says, which lets a test declare
// more or fewer bytes than it supplies.
void appendRecord(Bytes& out, int32_t type, int32_t length, const Bytes& value) {
  for (int32_t v : {type, length})
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
}

// Copies the serialised bytes. It is meaningful only after tlv_box_serialize or tlv_box_parse,
// because an unserialised box has a null buffer.
Bytes bufferOf(tlv_box* box) {
  return Bytes(tlv_box_get_buffer(box), tlv_box_get_buffer(box) + tlv_box_get_size(box));
}

TEST(TlvBox, RecordsComeOutInReverseOrderOfInsertion) {
  Box box(tlv_box_create());
  for (int32_t t = 0; t < 4; ++t) {
    uint8_t v = uint8_t(0x10 + t);
    ASSERT_EQ(tlv_box_put_bytes(box.get(), t, &v, 1), 0);
  }
  EXPECT_EQ(tlv_box_get_buffer(box.get()), nullptr);
  // The size is known before serialising: 4 records of 8 header bytes plus 1 value byte give 36.
  EXPECT_EQ(tlv_box_get_size(box.get()), 36);
  ASSERT_EQ(tlv_box_serialize(box.get()), 0);
  Bytes expected;
  // The expected bytes are built from type 3 down to 0, the reverse of the put order.
  for (int32_t t = 3; t >= 0; --t) appendRecord(expected, t, 1, {uint8_t(0x10 + t)});
  EXPECT_EQ(bufferOf(box.get()), expected);
}

TEST(TlvBox, PutRules) {
  Box box(tlv_box_create());
  const uint8_t a[3] = {1, 2, 3}, b[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(tlv_box_put_bytes(box.get(), 7, a, 3), 0);
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 7, b, 5), -1) << "duplicate type";
  // 8 header bytes plus the 3 bytes of the first value; the rejected duplicate adds nothing.
  EXPECT_EQ(tlv_box_get_size(box.get()), 11) << "only the first counts";
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 8, a, -1), -1) << "negative length";
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 8, nullptr, 3), -1) << "no value";
  // A null value is accepted only with length 0.
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 8, nullptr, 0), 0) << "an empty value is fine";
  ASSERT_EQ(tlv_box_serialize(box.get()), 0);
  EXPECT_EQ(tlv_box_serialize(box.get()), -1) << "serialising twice";
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 9, a, 3), -1) << "put after serialising";
  uint8_t out[8];
  int len = sizeof out;
  ASSERT_EQ(tlv_box_get_bytes(box.get(), 7, out, &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(out, a, 3), 0);

  Box empty(tlv_box_create());
  ASSERT_EQ(tlv_box_serialize(empty.get()), 0);
  EXPECT_EQ(tlv_box_get_size(empty.get()), 0);
  // A serialised empty box still has a non-null buffer, so a null buffer means "not serialised",
  // not "empty".
  EXPECT_NE(tlv_box_get_buffer(empty.get()), nullptr);
}

TEST(TlvBox, SizeIsGuardedAgainstOverflow) {
  Box box(tlv_box_create());
  // A 3-byte put needs 8 + 3 = 11 bytes, one more than the 10 left below INT32_MAX, so it is
  // refused. A 2-byte put needs exactly 10 and fits. Type 1 can be put again at 181 because the
  // first put failed.
  box->m_serialized_bytes = INT32_MAX - 10;  // as if nearly 2 GiB had been put
  const uint8_t v[4] = {};
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 1, v, 3), -1);
  EXPECT_EQ(tlv_box_put_bytes(box.get(), 1, v, 2), 0);
  box->m_serialized_bytes = 0;  // keep destroy honest
}

TEST(TlvBox, TypedValuesAreLittleEndianWithFixedWidths) {
  Box box(tlv_box_create());
  ASSERT_EQ(tlv_box_put_char(box.get(), 1, 'x'), 0);
  ASSERT_EQ(tlv_box_put_short(box.get(), 2, short(0x0102)), 0);
  ASSERT_EQ(tlv_box_put_int(box.get(), 3, 0x01020304), 0);
  // The expected width of 8 for long in the table below assumes a 64-bit long.
  ASSERT_EQ(tlv_box_put_long(box.get(), 4, 0x0102030405060708L), 0);
  ASSERT_EQ(tlv_box_put_longlong(box.get(), 5, -2LL), 0);
  ASSERT_EQ(tlv_box_put_float(box.get(), 6, 1.5f), 0);
  ASSERT_EQ(tlv_box_put_double(box.get(), 7, -0.25), 0);
  ASSERT_EQ(tlv_box_put_string(box.get(), 8, "pin"), 0);
  ASSERT_EQ(tlv_box_serialize(box.get()), 0);
  Box parsed(tlv_box_parse(tlv_box_get_buffer(box.get()), tlv_box_get_size(box.get())));
  ASSERT_TRUE(parsed);
  unsigned char* p;
  int len;
  struct Width {
    int32_t type;
    int len;
  } widths[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 8}, {6, 4}, {7, 8}, {8, 4}};
  for (auto w : widths) {
    ASSERT_EQ(tlv_box_get_bytes_ptr(parsed.get(), w.type, &p, &len), 0);
    EXPECT_EQ(len, w.len) << w.type;
  }
  ASSERT_EQ(tlv_box_get_bytes_ptr(parsed.get(), 3, &p, &len), 0);
  // 0x01020304 is stored least significant byte first.
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{4, 3, 2, 1}));
  ASSERT_EQ(tlv_box_get_bytes_ptr(parsed.get(), 8, &p, &len), 0);
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{'p', 'i', 'n', 0}));
  char c;
  short s;
  int i;
  long l;
  long long ll;
  float f;
  double d;
  EXPECT_EQ(tlv_box_get_char(parsed.get(), 1, &c), 0);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(tlv_box_get_short(parsed.get(), 2, &s), 0);
  EXPECT_EQ(s, 0x0102);
  EXPECT_EQ(tlv_box_get_int(parsed.get(), 3, &i), 0);
  EXPECT_EQ(i, 0x01020304);
  EXPECT_EQ(tlv_box_get_long(parsed.get(), 4, &l), 0);
  EXPECT_EQ(l, 0x0102030405060708L);
  EXPECT_EQ(tlv_box_get_longlong(parsed.get(), 5, &ll), 0);
  EXPECT_EQ(ll, -2LL);
  EXPECT_EQ(tlv_box_get_float(parsed.get(), 6, &f), 0);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(tlv_box_get_double(parsed.get(), 7, &d), 0);
  EXPECT_EQ(d, -0.25);
  // A value shorter than the width, or a missing type, fails.
  EXPECT_EQ(tlv_box_get_int(parsed.get(), 2, &i), -1);
  EXPECT_EQ(tlv_box_get_double(parsed.get(), 6, &d), -1);
  EXPECT_EQ(tlv_box_get_char(parsed.get(), 99, &c), -1);
  char text[8];
  int cap = sizeof text;
  ASSERT_EQ(tlv_box_get_string(parsed.get(), 8, text, &cap), 0);
  EXPECT_STREQ(text, "pin");
  // The returned length counts the terminating zero.
  EXPECT_EQ(cap, 4);
}

TEST(TlvBox, GetBytesCapacity) {
  Box box(tlv_box_create());
  const uint8_t v[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(tlv_box_put_bytes(box.get(), 1, v, 5), 0);
  struct Case {
    int capacity;
    int expect;
  } cases[] = {{5, 0}, {4, -1}, {9, 0}, {0, -1}};
  for (auto c : cases) {
    uint8_t out[9];
    // The 0xEE fill shows any byte written past the capacity.
    std::memset(out, 0xEE, sizeof out);
    int len = c.capacity;
    EXPECT_EQ(tlv_box_get_bytes(box.get(), 1, out, &len), c.expect) << c.capacity;
    if (c.expect == 0) {
      EXPECT_EQ(len, 5);
      EXPECT_EQ(std::memcmp(out, v, 5), 0);
      for (int i = 5; i < c.capacity; ++i) EXPECT_EQ(out[i], 0) << "byte " << i << " of " << c.capacity;
      for (int i = c.capacity; i < 9; ++i) EXPECT_EQ(out[i], 0xEE) << "past the capacity";
    } else {
      // On failure the capacity passed in is left unchanged.
      EXPECT_EQ(len, c.capacity);
    }
  }
}

TEST(TlvBox, ParseTable) {
  Bytes two;
  // two is 18 bytes: one record with a 2-byte value and one with an empty value.
  appendRecord(two, 1, 2, {0xAA, 0xBB});
  appendRecord(two, 2, 0, {});
  struct Case {
    const char* what;
    Bytes input;
    bool ok;
    int records;
  } cases[] = {
      {"empty input", {}, true, 0},
      {"two records", two, true, 2},
      {"value ends exactly at the end", [] { Bytes b; appendRecord(b, 5, 3, {1, 2, 3}); return b; }(), true, 1},
      {"value one byte past the end", [] { Bytes b; appendRecord(b, 5, 4, {1, 2, 3}); return b; }(), false, 0},
      {"cut-off header after a record", [&] { Bytes b = two; b.insert(b.end(), {7, 0, 0, 0, 1}); return b; }(), false, 0},
      {"seven bytes", Bytes(7, 0), false, 0},
      {"negative length", [] { Bytes b; appendRecord(b, 5, -1, {}); return b; }(), false, 0},
      {"length INT32_MAX", [] { Bytes b; appendRecord(b, 5, INT32_MAX, {1}); return b; }(), false, 0},
      {"length near INT32_MAX with offset", [] { Bytes b; appendRecord(b, 1, 0, {}); appendRecord(b, 5, INT32_MAX - 7, {1}); return b; }(), false, 0},
      {"duplicate type, first wins", [] { Bytes b; appendRecord(b, 3, 1, {0x11}); appendRecord(b, 3, 2, {0x22, 0x33}); return b; }(), true, 1},
  };
  for (const auto& c : cases) {
    Box box(tlv_box_parse(c.input.data(), int32_t(c.input.size())));
    EXPECT_EQ(bool(box), c.ok) << c.what;
    if (!box) continue;
    EXPECT_EQ(key_list_count(box->m_list), c.records) << c.what;
    // A parsed box keeps the input as its buffer, so its size equals the input's.
    EXPECT_EQ(tlv_box_get_size(box.get()), int(c.input.size())) << c.what;
    uint8_t b1;
    EXPECT_EQ(tlv_box_put_bytes(box.get(), 100, &b1, 1), -1) << "a parsed box takes no records: " << c.what;
    // A parsed box already holds a buffer, so serialising it again fails like a second serialise.
    EXPECT_EQ(tlv_box_serialize(box.get()), -1) << c.what;
  }
  EXPECT_EQ(tlv_box_parse(nullptr, 4), nullptr);
  // A negative size is refused even with valid bytes.
  EXPECT_EQ(tlv_box_parse(two.data(), -1), nullptr);

  Bytes dup;
  appendRecord(dup, 3, 1, {0x11});
  appendRecord(dup, 3, 2, {0x22, 0x33});
  Box box(tlv_box_parse(dup.data(), int32_t(dup.size())));
  uint8_t out[4];
  int len = 4;
  // Of the two records with type 3, the first one is returned: its length is 1 and its value 0x11.
  ASSERT_EQ(tlv_box_get_bytes(box.get(), 3, out, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(out[0], 0x11);
}

TEST(TlvBox, EmptyInputFailsEveryLookup) {
  // A null input of size 0 parses to an empty box rather than to null.
  Box box(tlv_box_parse(nullptr, 0));
  ASSERT_TRUE(box);
  uint8_t out[4];
  int len = 4;
  unsigned char* p = reinterpret_cast<unsigned char*>(&len);
  char c;
  tlv_box* inner = nullptr;
  // The types 0, 1 and -1 are tried, including a negative type.
  for (int32_t t : {0, 1, -1}) {
    EXPECT_EQ(tlv_box_get_bytes(box.get(), t, out, &len), -1);
    EXPECT_EQ(tlv_box_get_bytes_ptr(box.get(), t, &p, &len), -1);
    EXPECT_EQ(tlv_box_get_char(box.get(), t, &c), -1);
    EXPECT_EQ(tlv_box_get_object(box.get(), t, &inner), -1);
  }
  // A failed tlv_box_get_object leaves the output pointer untouched.
  EXPECT_EQ(inner, nullptr);
  EXPECT_EQ(key_list_get(box->m_list, 1), nullptr) << "a missing entry is null, never a bogus pointer";
}

TEST(TlvBox, NestedObjects) {
  Box inner(tlv_box_create());
  ASSERT_EQ(tlv_box_put_string(inner.get(), 1, "inside"), 0);
  Box outer(tlv_box_create());
  EXPECT_EQ(tlv_box_put_object(outer.get(), 2, inner.get()), -1) << "inner box not serialised";
  ASSERT_EQ(tlv_box_serialize(inner.get()), 0);
  ASSERT_EQ(tlv_box_put_object(outer.get(), 2, inner.get()), 0);
  // These 5 bytes are shorter than one 8-byte record header, so they cannot parse as a box.
  ASSERT_EQ(tlv_box_put_bytes(outer.get(), 3, reinterpret_cast<const unsigned char*>("\x01\x00\x00\x00\x09"), 5), 0);
  ASSERT_EQ(tlv_box_serialize(outer.get()), 0);
  Box parsed(tlv_box_parse(tlv_box_get_buffer(outer.get()), tlv_box_get_size(outer.get())));
  tlv_box* got = nullptr;
  ASSERT_EQ(tlv_box_get_object(parsed.get(), 2, &got), 0);
  // tlv_box_get_object hands over a new box; gotBox takes ownership of it so it is destroyed.
  Box gotBox(got);
  char text[16];
  int len = sizeof text;
  ASSERT_EQ(tlv_box_get_string(got, 1, text, &len), 0);
  EXPECT_STREQ(text, "inside");
  tlv_box* bad = nullptr;
  EXPECT_EQ(tlv_box_get_object(parsed.get(), 3, &bad), -1) << "not a well-formed box";
  EXPECT_EQ(bad, nullptr);
}

// Counts how often the key list calls its release function. The function also frees the int it is
// given.
int g_released = 0;
void countRelease(void* p) {
  ++g_released;
  delete static_cast<int*>(p);
}

TEST(KeyList, Operations) {
  g_released = 0;
  key_list* list = key_list_create(countRelease);
  ASSERT_NE(list, nullptr);
  for (int k : {10, 20, 30}) ASSERT_EQ(key_list_add(list, k, new int(k)), 0);
  int* dupValue = new int(0);
  // A refused duplicate does not take ownership, so the test frees dupValue itself.
  EXPECT_EQ(key_list_add(list, 20, dupValue), -1);
  delete dupValue;
  EXPECT_EQ(key_list_count(list), 3);
  int32_t keys[3];
  EXPECT_EQ(key_list_keyset(list, keys, 2), -1);
  ASSERT_EQ(key_list_keyset(list, keys, 3), 3);
  // keyset lists the newest key first: 30, 20, 10.
  EXPECT_EQ(keys[0], 30);
  EXPECT_EQ(keys[2], 10);
  EXPECT_EQ(key_list_find_key(list, 20), 1);
  EXPECT_EQ(key_list_find_key(list, 21), 0);
  EXPECT_EQ(*static_cast<int*>(key_list_get(list, 20)), 20);
  EXPECT_EQ(key_list_get(list, 21), nullptr);
  int* old = static_cast<int*>(key_list_get(list, 20));
  ASSERT_EQ(key_list_edit(list, 20, new int(22)), 0);
  // The old value is not released by the list: g_released is still 0 at this point.
  delete old;  // edit hands the old value back to the caller
  EXPECT_EQ(key_list_edit(list, 21, nullptr), -1);
  EXPECT_EQ(*static_cast<int*>(key_list_get(list, 20)), 22);
  ASSERT_EQ(key_list_delete(list, 20), 0);  // middle node
  // Deleting releases the current value, the 22 set by the edit.
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(key_list_delete(list, 20), -1);
  ASSERT_EQ(key_list_delete(list, 30), 0);  // head
  ASSERT_EQ(key_list_keyset(list, keys, 3), 1);
  EXPECT_EQ(keys[0], 10);
  EXPECT_EQ(key_list_count(list), 1);
  EXPECT_EQ(key_list_destroy(list), 0);
  // One release each for 20 and 30 on delete, and one for 10 on destroy.
  EXPECT_EQ(g_released, 3);
}

}  // namespace
