// Encodings, dates, ranges, URLs and the transcript's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/QuarnKitError.h"
#include "remote/URLEncoding.h"
#include "remote/http/HTTPDate.h"
#include "remote/http/HTTPErrors.h"
#include "remote/http/HTTPLengths.h"
#include "remote/http/HTTPText.h"
#include "remote/http/HTTPTranscript.h"
#include "remote/http/HTTPURL.h"

namespace ombra {
namespace {

TEST(URLEncoding, EncodesAllButTheUnreservedAndKeepsAPathsSlashes) {
  EXPECT_EQ(percentEncoded("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncoded("a/b c%\xC3\xA9+&=?#"), "a%2Fb%20c%25%C3%A9%2B%26%3D%3F%23");
  EXPECT_EQ(percentEncodedPath("/a b/\xFF:@/"), "/a%20b/%FF%3A%40/");
  EXPECT_EQ(percentEncoded(std::string_view("\0\n", 2)), "%00%0A");
}

TEST(URLEncoding, DecodesEachEscapeOnceAndLeavesTheRest) {
  EXPECT_EQ(percentDecoded("%C3%a9%2541+%2F"), "\xC3\xA9%41+/");
  for (const char* same : {"%", "%4", "%zz", "100%", "%%", ""}) EXPECT_EQ(percentDecoded(same), same);
  EXPECT_EQ(percentDecoded("%%41"), "%A");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(percentDecoded(percentEncoded(all)), all);
}

constexpr NSDate kNow = NSDate::dateWithNanoseconds(1'700'000'000'000'000'000);  // in 2023

struct DateCase {
  const char* text;
  int64_t seconds;
};

TEST(HTTPDate, ReadsTheThreeForms) {
  const DateCase table[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},        {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},           {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},   {"Thu, 31 Dec 2015 23:59:60 GMT", 1451606400},
      {"Monday, 01-Jan-73 00:00:00 GMT", 3250454400},  // fifty years ahead at most
      {"Tuesday, 01-Jan-74 00:00:00 GMT", 126230400},
  };
  for (const DateCase& row : table) {
    const std::optional<NSDate> date = dateOfHTTPText(row.text, kNow);
    ASSERT_TRUE(date.has_value()) << row.text;
    EXPECT_EQ(date->nanosecondsSince1970(), row.seconds * 1'000'000'000) << row.text;
  }
}

TEST(HTTPDate, TakesNothingElse) {
  for (const char* text :
       {"", "yesterday", "Sun, 06 Nov 1994", "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Xxx 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 29 Feb 1900 08:49:37 GMT",
        "Sun, 06 Nov 9999 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x", "Sun, 0x Nov 1994 08:49:37 GMT"})
    EXPECT_FALSE(dateOfHTTPText(text, kNow).has_value()) << text;
}

TEST(HTTPDate, WritesTheFirstForm) {
  EXPECT_EQ(httpTextOfDate(NSDate::dateWithNanoseconds(784111777'999'999'999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpTextOfDate(NSDate::dateWithNanoseconds(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(ISODate, ReadsFractionsAndZones) {
  const std::pair<const char*, int64_t> table[] = {
      {"1997-12-01T17:42:21Z", 880998141'000'000'000},
      {"1997-12-01T17:42:21.25Z", 880998141'250'000'000},
      {"1997-12-01T17:42:21.1234567891Z", 880998141'123'456'789},
      {"1997-12-01T17:42:21-08:00", 880998141'000'000'000 + 28800'000'000'000},
      {"1997-12-01t17:42:21+0130", 880998141'000'000'000 - 5400'000'000'000},
  };
  for (const auto& [text, nanoseconds] : table) {
    const std::optional<NSDate> date = dateOfISO8601Text(text);
    ASSERT_TRUE(date.has_value()) << text;
    EXPECT_EQ(date->nanosecondsSince1970(), nanoseconds) << text;
  }
  for (const char* text : {"", "1997-12-01", "1997-12-01T17:42:21", "1997-13-01T17:42:21Z",
                           "1997-12-01T17:42:21Zx", "1997-12-01T17:42:21.Z", "0000-00-00T00:00:00Z"})
    EXPECT_FALSE(dateOfISO8601Text(text).has_value()) << text;
}

TEST(HTTPURL, IsTakenApartAndPutTogether) {
  const auto url = HTTPURL::parse("HTTPS://Host.Example:8443/a%20b/c?x=1#part");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a%20b/c");
  EXPECT_EQ(url->query, "?x=1");
  EXPECT_EQ(url->text(), "https://host.example:8443/a%20b/c?x=1");
  EXPECT_EQ(HTTPURL::parse("http://h")->text(), "http://h/");
  EXPECT_EQ(HTTPURL::parse("http://h:80/")->origin(), "http://h");
  EXPECT_EQ(HTTPURL::parse("http://[::1]:8080/x")->host, "::1");
  EXPECT_EQ(HTTPURL::parse("http://[::1]:8080/x")->text(), "http://[::1]:8080/x");
}

TEST(HTTPURL, RefusesWhatItIsNot) {
  for (const char* text :
       {"", "/path", "ftp://h/", "http:/h/", "http://", "http://:80/", "http://u@h/", "http://h:0/",
        "http://h:65536/", "http://h:x/", "http://[::1", "http://[::1]x/", "http://h/a b", "http://h/a\nb"})
    EXPECT_FALSE(HTTPURL::parse(text).has_value()) << text;
}

TEST(HTTPURL, ResolvesWhatStandsInALocation) {
  const HTTPURL base = *HTTPURL::parse("http://h:81/a/b?q");
  const std::pair<const char*, const char*> table[] = {
      {"http://other/x", "http://other/x"},
      {"//other/x", "http://other/x"},
      {"/x/y", "http://h:81/x/y"},
      {"c", "http://h:81/a/c"},
      {"../c", "http://h:81/c"},
      {"./", "http://h:81/a/"},
      {"/a/../../../x", "http://h:81/x"},
      {"?z=1", "http://h:81/a/b?z=1"},
      {"/a/..", "http://h:81/"},
  };
  for (const auto& [reference, result] : table) {
    const auto resolved = base.resolve(reference);
    ASSERT_TRUE(resolved.has_value()) << reference;
    EXPECT_EQ(resolved->text(), result) << reference;
  }
  for (const char* reference : {"", "mailto:x", "ftp://h/", "/a b"})
    EXPECT_FALSE(base.resolve(reference).has_value()) << reference;
  EXPECT_TRUE(base.resolve("/" + std::string(65535, 'x')).has_value());
  EXPECT_FALSE(base.resolve("/" + std::string(65536, 'x')).has_value()) << "too long";
  EXPECT_TRUE(base.hasOriginOf(*HTTPURL::parse("http://H:81/")));
  EXPECT_FALSE(base.hasOriginOf(*HTTPURL::parse("https://h:81/")));
  EXPECT_FALSE(base.hasOriginOf(*HTTPURL::parse("http://h/")));
}

TEST(HTTPTranscript, ARemarkOnAProxyTellsNeitherItsUserNorItsPassword) {
  EXPECT_EQ(httpRemarkText("Uses proxy env variable http_proxy == 'http://me:p@ss@proxy:3128'\n"),
            "Uses proxy env variable http_proxy == 'http://***@proxy:3128'\n");
  EXPECT_EQ(httpRemarkText("Uses proxy env variable all_proxy == 'me:pass@proxy:3128'"),
            "Uses proxy env variable all_proxy == '***@proxy:3128'");
  EXPECT_EQ(httpRemarkText("Unsupported proxy scheme for 'gopher://me:pass@proxy'"),
            "Unsupported proxy scheme for 'gopher://***@proxy'");
  for (const char* harmless : {"Uses proxy env variable http_proxy == 'http://proxy:3128'",
                               "Server auth using Basic with user 'me@home'", "Connected to proxy", ""})
    EXPECT_EQ(httpRemarkText(harmless), harmless);
}

TEST(HTTPTranscript, MasksWhatGivesAccessAndNothingElse) {
  EXPECT_EQ(httpTranscriptText("GET /?a=1&X-Amz-Credential=c&X-Amz-Signature=s HTTP/1.1\r\n"
                               "AUTHORIZATION: Basic abc\r\ncookie: c\r\nHost: h\r\n\r\n"),
            "GET /?a=1&X-Amz-Credential=***&X-Amz-Signature=*** HTTP/1.1\nAUTHORIZATION: ***\ncookie: ***\n"
            "Host: h\n");
  EXPECT_EQ(httpTranscriptText("Location: http://h/?x-amz-security-token=t\r\n"),
            "Location: http://h/?x-amz-security-token=***\n");
  EXPECT_EQ(httpTranscriptText("Server: a\x1b[2J\tb\r\n"), "Server: a\\x1b[2J\\x09b\n");
  EXPECT_EQ(httpTranscriptText("\r\n"), "");
}

TEST(HTTPText, IsTrimmedAtBothEnds) {
  EXPECT_EQ(httpTrimmed(" \t a b \r\n"), "a b");
  EXPECT_EQ(httpTrimmed("  "), "");
}

TEST(HTTPContentRange, IsReadOrRefused) {
  const auto range = HTTPContentRange::parse("bytes 100-199/200");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 100u);
  EXPECT_EQ(range->last, 199u);
  EXPECT_EQ(range->total, 200u);
  EXPECT_EQ(HTTPContentRange::parse("Bytes  */200")->total, 200u);
  EXPECT_FALSE(HTTPContentRange::parse("bytes */200")->first.has_value());
  EXPECT_FALSE(HTTPContentRange::parse("bytes 0-1/*")->total.has_value());
  for (const char* text : {"", "bytes", "bytes 1-2", "bytes 2-1/3", "bytes 0-3/3", "bytes a-b/c",
                           "items 0-1/2", "bytes 0-99999999999999999999/*", "bytes -1/2"})
    EXPECT_FALSE(HTTPContentRange::parse(text).has_value()) << text;
}

struct FailureCase {
  CURLcode code;
  bool wasSent;
  bool hasAnswered;
  QuarnKitErrorCode ours;
};

TEST(HTTPErrors, TellFailuresOfConnectingFromLostConnections) {
  const FailureCase table[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, false, kQuarnKitCouldNotResolveHost},
      {CURLE_COULDNT_RESOLVE_HOST, false, true, kQuarnKitConnectionLost},
      {CURLE_COULDNT_CONNECT, false, false, kQuarnKitCouldNotConnect},
      {CURLE_OPERATION_TIMEDOUT, false, false, kQuarnKitCouldNotConnect},
      {CURLE_OPERATION_TIMEDOUT, true, true, kQuarnKitTimedOut},
      {CURLE_SSL_CONNECT_ERROR, false, false, kQuarnKitCouldNotConnect},
      {CURLE_GOT_NOTHING, true, false, kQuarnKitConnectionLost},
      {CURLE_RECV_ERROR, true, true, kQuarnKitConnectionLost},
      {CURLE_PARTIAL_FILE, true, true, kQuarnKitConnectionLost},
      {CURLE_SEND_FAIL_REWIND, true, true, kQuarnKitConnectionLost},
      {CURLE_WEIRD_SERVER_REPLY, true, true, kQuarnKitProtocolError},
  };
  for (const FailureCase& row : table) {
    const NSErrorRef error = httpErrorOfCurl(row.code, "host", "words", row.wasSent, row.hasAnswered);
    EXPECT_EQ(error->code(), row.ours) << row.code;
    EXPECT_THAT(error->localizedDescription(), testing::HasSubstr("host: words"));
  }
}

}  // namespace
}  // namespace ombra
