// Signatures against the values that Amazon publishes.
#include <gtest/gtest.h>

#include "remote/s3/S3Digest.h"
#include "remote/s3/SignatureV4.h"

namespace ombra {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct KnownSignature {
  const char* name;
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
  std::string payloadHash;
  std::string signature;
};

std::string signatureOf(const KnownSignature& known, const SignatureV4Scope& scope, std::string_view secret) {
  const SignatureV4Request request{known.method, known.path, known.query, known.headers, known.payloadHash};
  const SignatureV4Key key(secret, scope);
  const std::string authorization = signatureV4Authorization(request, scope, key);
  return authorization.substr(authorization.rfind('=') + 1);
}

// The examples in the description of S3's own interface.
TEST(SignatureV4, IsThatOfThePublishedExamplesOfS3) {
  const SignatureV4Scope scope{"AKIAIOSFODNN7EXAMPLE", "us-east-1", "s3", "20130524T000000Z"};
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string empty = s3SHA256("");
  const std::string welcome = s3SHA256("Welcome to Amazon S3.");
  const std::pair<std::string, std::string> host{"Host", "examplebucket.s3.amazonaws.com"};
  const std::pair<std::string, std::string> date{"x-amz-date", "20130524T000000Z"};
  const std::vector<KnownSignature> table{
      {"object",
       "GET",
       "/test.txt",
       {},
       {host, date, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty}},
       empty,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"upload",
       "PUT",
       "/test%24file.text",
       {},
       {host,
        date,
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", welcome}},
       welcome,
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"question without a value",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {host, date, {"x-amz-content-sha256", empty}},
       empty,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"listing",
       "GET",
       "/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {host, date, {"x-amz-content-sha256", empty}},
       empty,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}};
  for (const KnownSignature& known : table)
    EXPECT_EQ(signatureOf(known, scope, secret), known.signature) << known.name;
}

// The published suite of cases for every service.
TEST(SignatureV4, IsThatOfThePublishedSuite) {
  const SignatureV4Scope scope{"AKIDEXAMPLE", "us-east-1", "service", "20150830T123600Z"};
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string empty = s3SHA256("");
  const std::pair<std::string, std::string> host{"Host", "example.amazonaws.com"};
  const std::pair<std::string, std::string> date{"X-Amz-Date", "20150830T123600Z"};
  const std::string unreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::vector<KnownSignature> table{
      {"get-vanilla",
       "GET",
       "/",
       {},
       {host, date},
       empty,
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       "POST",
       "/",
       {},
       {host, date},
       empty,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {host, date},
       empty,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "/",
       {{unreserved, unreserved}},
       {host, date},
       empty,
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-utf8",
       "GET",
       "/%E1%88%B4",
       {},
       {host, date},
       empty,
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-value-trim",
       "GET",
       "/",
       {},
       {host, {"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}, date},
       empty,
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"}};
  for (const KnownSignature& known : table)
    EXPECT_EQ(signatureOf(known, scope, secret), known.signature) << known.name;
}

TEST(SignatureV4, TheCanonicalRequestIsSortedAndEncodedOnce) {
  const SignatureV4Request request{
      "GET", "/a%20b", {{"b", "x y"}, {"a", "1/2"}}, {{"X-Amz-Date", "d"}, {"Host", "h"}}, "hash"};
  EXPECT_EQ(signatureV4CanonicalRequest(request),
            "GET\n/a%20b\na=1%2F2&b=x%20y\nhost:h\nx-amz-date:d\n\nhost;x-amz-date\nhash");
}

TEST(SignatureV4, AKeyIsForOneDayRegionAndService) {
  const SignatureV4Scope scope{"AK", "us-east-1", "s3", "20130524T000000Z"};
  const SignatureV4Key key("secret", scope);
  SignatureV4Scope other = scope;
  EXPECT_TRUE(key.isFor(other));
  other.timestamp = "20130524T235959Z";
  EXPECT_TRUE(key.isFor(other));
  other.timestamp = "20130525T000000Z";
  EXPECT_FALSE(key.isFor(other));
  other = scope;
  other.region = "eu-west-1";
  EXPECT_FALSE(key.isFor(other));
}

TEST(SignatureV4, TimestampsAreInUTC) {
  EXPECT_EQ(signatureV4Timestamp(NSDate::dateWithTimeIntervalSince1970(1369353600)), "20130524T000000Z");
  EXPECT_EQ(signatureV4Timestamp(NSDate::dateWithTimeIntervalSince1970(951782399)), "20000228T235959Z");
}

TEST(S3Digest, IsThatOfKnownTexts) {
  EXPECT_EQ(s3SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(s3MD5("The quick brown fox jumps over the lazy dog"), "nhB9nTcrtoJr2B01QqQZ1g==");
}

}  // namespace
}  // namespace ombra
