#include "base/encoding.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace deck {
namespace {

TEST(Base64Test, EncodesAllVariants) {
  struct Case {
    std::string in, std_padded, std_raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncoding.Encode(c.in), c.std_padded);
    EXPECT_EQ(RawStdEncoding.Encode(c.in), c.std_raw);
    EXPECT_EQ(StdEncoding.EncodedLen(c.in.size()), c.std_padded.size());
    EXPECT_EQ(RawStdEncoding.EncodedLen(c.in.size()), c.std_raw.size());
    EXPECT_EQ(StdEncoding.Decode(c.std_padded).value(), c.in);
    EXPECT_EQ(RawStdEncoding.Decode(c.std_raw).value(), c.in);
  }
  // The alphabets differ only in the last two symbols.
  const std::string high = "\xFB\xFF\xBF";
  EXPECT_EQ(StdEncoding.Encode(high), "+/+/");
  EXPECT_EQ(URLEncoding.Encode(high), "-_-_");
  EXPECT_EQ(URLEncoding.Encode("\xFB\xFF"), "-_8=");
  EXPECT_EQ(RawURLEncoding.Encode("\xFB\xFF"), "-_8");
  EXPECT_EQ(URLEncoding.Decode("-_-_").value(), high);
  EXPECT_FALSE(URLEncoding.Decode("+/+/").has_value());
  EXPECT_FALSE(StdEncoding.Decode("-_-_").has_value());
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len < 8; ++len) {
    std::string data = all.substr(250 - len);
    for (const Base64Encoding* enc : {&StdEncoding, &URLEncoding, &RawStdEncoding, &RawURLEncoding}) {
      EXPECT_EQ(enc->Decode(enc->Encode(data)).value(), data);
    }
  }
  EXPECT_EQ(StdEncoding.Decode(StdEncoding.Encode(all)).value(), all);
}

TEST(Base64Test, DecodeSkipsLineBreaks) {
  EXPECT_EQ(StdEncoding.Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  EXPECT_EQ(StdEncoding.Decode("Zm\n9vYg=\r\n=\n").value(), "foob");
  EXPECT_EQ(RawStdEncoding.Decode("Zm\n8").value(), "fo");
  EXPECT_EQ(StdEncoding.Decode("\n\n").value(), "");
}

TEST(Base64Test, DecodeErrorsLikeGo) {
  struct Case {
    const Base64Encoding* enc;
    std::string in;
    int offset;
  };
  const Case cases[] = {
      {&StdEncoding, "Zg", 0},                                   // missing padding
      {&StdEncoding, "Zg=", 3},                                  // half the padding
      {&StdEncoding, "Zg=x", 2},     {&StdEncoding, "Z===", 1},  // padding after one symbol
      {&StdEncoding, "====", 0},     {&StdEncoding, "Zm9v=", 4},
      {&StdEncoding, "Zg==Zg==", 4},                                // data after padding
      {&StdEncoding, "Zm9v!", 4},    {&StdEncoding, "Zm 9v", 2},    // spaces are not skipped
      {&StdEncoding, "Zm9vY", 4},    {&RawStdEncoding, "Zg==", 2},  // raw rejects padding
      {&RawStdEncoding, "Z", 0},                                    // a lone symbol encodes no byte
      {&RawStdEncoding, "Zm9vY", 4}, {&RawURLEncoding, "ab+c", 2},
  };
  for (const auto& c : cases) {
    auto got = c.enc->Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
  // As in Go's default (non-strict) mode, unused trailing bits need not be zero.
  EXPECT_EQ(StdEncoding.Decode("Zh==").value(), "f");
}

TEST(HexTest, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("48656c6C6F").value(), "Hello");
  EXPECT_EQ(HexDecode("").value(), "");
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
      {"\xFF"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xC3\xBF'"},
      {"a g0", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(DigestHex(Sha256("abc")), Sha256Hex("abc"));
  EXPECT_EQ(DigestBytes(Sha256("abc")).size(), 32u);
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Binary input with NUL bytes is hashed whole.
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

TEST(DigestTest, HmacSha256Vectors) {
  struct Case {
    std::string key, msg, want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestHex(HmacSha256(c.key, c.msg)), c.want) << c.msg;
}

TEST(DigestTest, IncrementalMatchesOneShot) {
  const std::string data(1000000, 'a');
  Sha256Hasher h;
  for (std::size_t i = 0; i < data.size(); i += 4093) h.Update(std::string_view(data).substr(i, 4093));
  EXPECT_EQ(DigestHex(h.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Finishing starts over.
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
  Sha256Hasher moved = std::move(h);
  moved.Update("");
  EXPECT_EQ(moved.Finish(), Sha256(""));
}

TEST(RandomTest, BytesAndUUIDs) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");

  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants.size(), 4u);  // all of 8, 9, a, b occur: the low variant bits stay random
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret!"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace deck
