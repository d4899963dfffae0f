/*
 * Tests Value's lenient conversions, its equality, its dictionary order and its description text.
 * It also tests the codecs: round trips through XML, binary and JSON, refusal of malformed or
 * deeply nested input, and base64 vectors. sample() builds one dictionary mixing the scalar and
 * container types the round trips compare.
 */
#include <gtest/gtest.h>

#include "base/value.h"
#include "base/value_codec.h"

using namespace kx;

namespace {

// -9007199254740993 lies one past the range a double holds exactly, so the round trips show it
// stays an integer; 1.0 must likewise stay a real.
Value sample() {
  Dictionary inner{{"z", Value(1)}, {"a", Value(2.5)}};
  Dictionary d;
  d.set("int", Value(int64_t{-9007199254740993}));
  d.set("real", Value(1.0));
  d.set("text", Value("中文 and \"quotes\" <&>"));
  d.set("yes", Value(true));
  d.set("data", Value(Bytes{0, 1, 2, 255}));
  d.set("list", Value(Array{Value(1), Value("two"), Value(Array{}), Value(inner)}));
  d.set("empty", Value(Dictionary{}));
  return Value(std::move(d));
}

}  // namespace

// Each row gives text and the expected integerValue, doubleValue and boolValue. Integers stop at
// the first non-digit ("+3.75x" gives 3) and saturate on overflow. Hex and a leading dot give
// integer 0. YES and true read as true even though their integer is 0.
TEST(Value, LeadingNumberParsing) {
  struct Case {
    const char* text;
    int64_t i;
    double d;
    bool b;
  } cases[] = {
      {"42", 42, 42, true},          {"  -7abc", -7, -7, true}, {"+3.75x", 3, 3.75, true},
      {"abc", 0, 0, false},          {"", 0, 0, false},        {"0", 0, 0, false},
      {"YES", 0, 0, true},           {"true", 0, 0, true},     {"99999999999999999999", INT64_MAX, 1e20, true},
      {"-99999999999999999999", INT64_MIN, -1e20, true},       {"0x10", 0, 0, false},
      {".5", 0, 0.5, false},         {"1e3", 1, 1000, true},
  };
  for (auto& c : cases) {
    Value v(c.text);
    EXPECT_EQ(v.integerValue(), c.i) << c.text;
    EXPECT_DOUBLE_EQ(v.doubleValue(), c.d) << c.text;
    EXPECT_EQ(v.boolValue(), c.b) << c.text;
  }
}

TEST(Value, IntegerAndRealStayApartButCompareByValue) {
  EXPECT_TRUE(Value(1).isInteger());
  EXPECT_TRUE(Value(1.0).isReal());
  // Integer 1 equals real 1.0 although their types differ, while the text "1" does not.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_EQ(Value(2.5).integerValue(), 2);
}

TEST(Value, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d{{"b", Value(1)}, {"a", Value(2)}};
  d.set("c", Value(3));
  // Replacing b keeps it in first place, so the key order stays b, a, c.
  d.set("b", Value(4));
  std::vector<std::string> keys;
  for (auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.at("b").integerValue(), 4);
  EXPECT_TRUE(d.at("missing").isNull());
  EXPECT_TRUE(Value(d)["a"].isInteger());
  EXPECT_TRUE(Value(5)["a"].isNull());
}

TEST(Value, Descriptions) {
  EXPECT_EQ(Value().description(), "(null)");
  EXPECT_EQ(Value(3).description(), "3");
  EXPECT_EQ(Value(0.5).description(), "0.5");
  EXPECT_EQ(Value("plain").description(), "plain");
  // Bytes print as their length and hex. Dictionaries and arrays print across lines with
  // four-space indentation, and only text containing a space is quoted.
  EXPECT_EQ(Value(Bytes{1, 2, 0xab}).description(), "{length = 3, bytes = 0x0102ab}");
  Dictionary d{{"name", Value("a b")}, {"n", Value(1)}};
  EXPECT_EQ(Value(d).description(), "{\n    name = \"a b\";\n    n = 1;\n}");
  EXPECT_EQ(Value(Array{Value(1), Value("x")}).description(), "(\n    1,\n    x\n)");
}

TEST(ValueCodec, XmlPlistRoundTripKeepsTypesAndOrder) {
  Value v = sample();
  auto xml = toXMLPropertyList(v);
  ASSERT_TRUE(xml.ok());
  // Checks the written XML, not only the value read back, so the integer is shown not to have
  // passed through a real.
  EXPECT_NE(xml->find("<integer>-9007199254740993</integer>"), std::string::npos);
  EXPECT_NE(xml->find("<real>1"), std::string::npos);
  auto back = parsePropertyList(*xml);
  ASSERT_TRUE(back.ok()) << back.error().description();
  EXPECT_EQ(*back, v);
  EXPECT_TRUE((*back)["real"].isReal());
  EXPECT_TRUE((*back)["int"].isInteger());
}

TEST(ValueCodec, BinaryPlistRoundTrip) {
  Value v = sample();
  auto bin = toBinaryPropertyList(v);
  ASSERT_TRUE(bin.ok());
  ASSERT_GE(bin->size(), 8u);
  // Binary output starts with the magic that parsePropertyList uses to choose the binary reader.
  EXPECT_EQ(std::string(bin->begin(), bin->begin() + 8), "bplist00");
  auto back = parsePropertyList(*bin);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  EXPECT_TRUE((*back)["real"].isReal());
  EXPECT_TRUE((*back)["int"].isInteger());
}

TEST(ValueCodec, JsonRoundTripKeepsIntegerAndReal) {
  auto v = parseJSON(R"({"a":1,"b":1.0,"c":"x\/y","d":[true,null,-3],"e":{"k":18446744073709551615}})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["a"].isInteger());
  EXPECT_TRUE((*v)["b"].isReal());
  EXPECT_EQ(*(*v)["c"].asString(), "x/y");
  EXPECT_TRUE((*v)["d"].asArray()->at(1).isNull());
  EXPECT_TRUE((*v)["e"]["k"].isReal());  // beyond 64-bit signed
  std::string out = toJSON(*v);
  // The keys come out in order because the map had already sorted them; the escaped slash is
  // written plainly, and the oversized unsigned number as a real.
  EXPECT_EQ(out, R"({"a":1,"b":1.0,"c":"x/y","d":[true,null,-3],"e":{"k":1.8446744073709552e+19}})");
  EXPECT_EQ(toJSON(Value(Dictionary{{"u", Value("a/b")}}), {.escapeSlashes = true}), R"({"u":"a\/b"})");
  auto again = parseJSON(toJSON(sample()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["int"], sample()["int"]);
  // Bytes come back from JSON as base64 text, not as bytes.
  EXPECT_EQ(*(*again)["data"].asString(), "AAEC/w==");
}

TEST(ValueCodec, MalformedInputGivesErrors) {
  const char* badJson[] = {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\" 1}", "\"\\u12\""};
  for (auto* s : badJson) EXPECT_FALSE(parseJSON(s).ok()) << s;
  // 100000 open brackets exceed kMaxValueDepth and are refused by the depth check before nlohmann
  // parses.
  std::string deep(100000, '[');
  EXPECT_FALSE(parseJSON(deep).ok());
  const char* badPlist[] = {"", "hello", "<plist><dict><key>a</key></plist>", "<?xml version=\"1.0\"?><plist><integer>",
                            "bplist00", "bplist00\xff\xff\xff\xff\xff\xff\xff\xff"};
  for (auto* s : badPlist) EXPECT_FALSE(parsePropertyList(std::string_view(s)).ok()) << s;
  // 5000 nested array tags exceed the limit through xmlDepth.
  std::string deepXml = "<?xml version=\"1.0\"?><plist>";
  for (int i = 0; i < 5000; ++i) deepXml += "<array>";
  EXPECT_FALSE(parsePropertyList(deepXml).ok());
  // A null root leaves nothing to write.
  EXPECT_FALSE(toXMLPropertyList(Value()).ok());
}

TEST(ValueCodec, Base64) {
  struct {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    Bytes b(c.plain.begin(), c.plain.end());
    EXPECT_EQ(base64Encode(b), c.coded);
    auto d = base64Decode(c.coded);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, b);
  }
  // '!' is outside both base64 alphabets.
  EXPECT_FALSE(base64Decode("Zm9v!"));
}
