// What a session gets over by itself, and what it tells.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <future>

#include "remote/http/HTTPDate.h"
#include "remote/s3/S3Digest.h"
#include "remote/tls/DigestText.h"
#include "tests/s3/MemoryStore.h"
#include "tests/support/ConnectionContract.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TemporaryFile.h"

namespace ombra {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

bool listTop(S3Session& session, NSErrorRef* error) {
  std::vector<RemoteEntry> entries;
  return session.list("/test", &entries, error);
}

// The key that signatures of that scope are made with, as the protocol says.
std::string signingKey(const std::string& secret, const SignatureV4Scope& scope) {
  std::string key = "AWS4" + secret;
  for (const std::string& step : {scope.day(), scope.region, scope.service, std::string("aws4_request")}) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = digest.size();
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(step.data()), step.size(), digest.data(), &length);
    key.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return key;
}

std::string hexadecimal(const std::string& bytes) {
  return hexadecimalText({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Answers the first requests so, and the others as they deserve.
MemoryStore::Intercept firstly(std::vector<HTTPReply> replies) {
  auto left = std::make_shared<std::vector<HTTPReply>>(std::move(replies));
  return [left](const HTTPSeen&) -> std::optional<HTTPReply> {
    if (left->empty()) return std::nullopt;
    HTTPReply reply = left->front();
    left->erase(left->begin());
    return reply;
  };
}

TEST(S3Recovery, TheBucketsOwnRegionIsAdoptedOnce) {
  MemorySession server;
  const std::vector<HTTPReply> refusals{
      httpReply(400, "<Error><Code>AuthorizationHeaderMalformed</Code><Region>eu-west-1</Region></Error>"),
      httpReply(301, "", "x-amz-bucket-region: ap-south-1\r\n")};
  server.store().setIntercept(firstly(refusals));
  NSErrorRef error;
  ASSERT_TRUE(listTop(server.session(), &error)) << error->description();
  EXPECT_EQ(server.store().asked().size(), 3u);
  EXPECT_THAT(server.store().server().seen().back().header("authorization"),
              HasSubstr("/ap-south-1/s3/aws4_request"));
  // Known from now on, to other sessions too.
  const auto other = server.makeSession();
  ASSERT_TRUE(listTop(*other, &error));
  EXPECT_EQ(server.store().asked().size(), 1u);
  EXPECT_THAT(server.store().server().seen().back().header("authorization"),
              HasSubstr("/ap-south-1/s3/aws4_request"));
}

TEST(S3Recovery, AServerThatSendsUsFromRegionToRegionIsGivenUp) {
  std::atomic<int> count{0};  // outlives the server, whose threads count
  MemorySession server;
  server.store().setIntercept([&count](const HTTPSeen&) {
    return httpReply(301, "", "x-amz-bucket-region: r-" + std::to_string(++count) + "\r\n");
  });
  NSErrorRef error;
  EXPECT_FALSE(listTop(server.session(), &error));
  EXPECT_TRUE(hasCode(error, {kQuarnKitRefused}));
  EXPECT_LE(count, 4);
}

TEST(S3Recovery, ARegionThatIsNoneIsNotAdopted) {
  MemorySession server;
  server.store().setIntercept(
      [](const HTTPSeen&) { return httpReply(301, "", "x-amz-bucket-region: evil.example/x\r\n"); });
  NSErrorRef error;
  EXPECT_FALSE(listTop(server.session(), &error));
  EXPECT_TRUE(hasCode(error, {kQuarnKitRefused}));
  EXPECT_EQ(server.store().asked().size(), 1u);
}

TEST(S3Recovery, AClockThatIsOffIsPutRightByTheServersDate) {
  MemorySession server;
  const NSDate serverDate = NSDate::dateWithTimeIntervalSinceNow(7200);
  const std::string header = "Date: " + httpTextOfDate(serverDate) + "\r\n";
  // With a body that says so, and for a question whose answer has none.
  for (const char* code : {"RequestTimeTooSkewed", ""}) {
    MemorySession fresh;
    fresh.store().put("file", "x");
    const HTTPReply reply =
        *code != '\0' ? s3RefusalReply(403, code, "", header) : httpReply(403, "", header);
    fresh.store().setIntercept(firstly({reply}));
    bool isDirectory = true;
    NSErrorRef error;
    ASSERT_TRUE(fresh.session().attributes("/test/file", &isDirectory, &error).has_value()) << code;
    const std::string signedAt = fresh.store().server().seen().back().header("x-amz-date");
    EXPECT_GE(signedAt, signatureV4Timestamp(serverDate)) << code;
  }
}

TEST(S3Recovery, TheClockIsPutRightOnlyOnceForARequest) {
  MemorySession server;
  server.store().setIntercept([](const HTTPSeen&) {
    return s3RefusalReply(403, "RequestTimeTooSkewed", "", "Date: Fri, 24 May 2013 00:00:00 GMT\r\n");
  });
  NSErrorRef error;
  EXPECT_FALSE(listTop(server.session(), &error));
  EXPECT_TRUE(hasCode(error, {kQuarnKitLoginFailed}));
  EXPECT_EQ(server.store().asked().size(), 2u);
}

TEST(S3Recovery, ABusyServerIsAskedAgain) {
  MemorySession server;
  server.store().setIntercept(
      firstly({s3RefusalReply(503, "SlowDown"), s3RefusalReply(500, "InternalError")}));
  const auto file = temporaryFile(contractContent(200000));
  KeptControl control;
  NSErrorRef error;
  ASSERT_TRUE(server.session().upload(*file, "/test/file", 0, control, &error)) << error->description();
  EXPECT_EQ(server.store().content("file"), contractContent(200000));
  EXPECT_TRUE(std::is_sorted(control.reached.begin(), control.reached.end()));
}

TEST(S3Recovery, WaitingForABusyServerEndsWithACancelMark) {
  MemorySession server;
  KeptControl control;
  server.store().setIntercept([&control](const HTTPSeen&) {
    control.cancelled = true;
    return s3RefusalReply(503, "SlowDown");
  });
  const auto file = temporaryFile("x");
  NSErrorRef error;
  EXPECT_FALSE(server.session().upload(*file, "/test/file", 0, control, &error));
  EXPECT_EQ(server.store().asked().size(), 1u);
}

TEST(S3Recovery, AnInterruptedSessionDoesNotWait) {
  ManualClock clock;
  std::atomic<int> count{0};  // outlives the server, whose threads count
  MemorySession server;
  server.store().setIntercept([&count](const HTTPSeen&) {
    ++count;
    return s3RefusalReply(503, "SlowDown");
  });
  NSErrorRef error;
  auto listing = std::async(std::launch::async, [&] { return listTop(server.session(), &error); });
  clock.waitForSleepers(1);
  server.session().interrupt();
  EXPECT_FALSE(listing.get());
  EXPECT_FALSE(server.session().isAlive());
  EXPECT_FALSE(listTop(server.session(), &error));
  EXPECT_TRUE(hasCode(error, {kQuarnKitConnectionLost}));
  EXPECT_EQ(count, 1);
}

// All that is asked of such a server can be asked twice.
TEST(S3Recovery, ALostConnectionIsReplacedAndTheRequestRepeated) {
  MemorySession server;
  server.store().put("file", "x");
  server.store().setIntercept(firstly({httpHangUp()}));
  NSErrorRef error;
  ASSERT_TRUE(server.session().remove("/test/file", false, &error)) << error->description();
  EXPECT_TRUE(server.store().keys().empty());
  server.store().setIntercept(firstly({httpHangUp()}));
  const auto file = temporaryFile(contractContent(300000));
  KeptControl control;
  ASSERT_TRUE(server.session().upload(*file, "/test/new", 0, control, &error)) << error->description();
  EXPECT_EQ(server.store().content("new"), contractContent(300000));
}

TEST(S3Recovery, AServerThatIsGoneIsALostConnection) {
  MemorySession server;
  server.store().server().stop();
  NSErrorRef error;
  EXPECT_FALSE(listTop(server.session(), &error));
  EXPECT_TRUE(hasCode(error, {kQuarnKitConnectionLost}));
}

TEST(S3Login, WrongKeysAreRefusedAndMissingRightsAreNot) {
  struct Case {
    HTTPReply reply;
    std::optional<QuarnKitErrorCode> refusal;
  };
  const std::vector<Case> table{{s3RefusalReply(403, "InvalidAccessKeyId"), kQuarnKitLoginFailed},
                                {s3RefusalReply(403, "SignatureDoesNotMatch"), kQuarnKitLoginFailed},
                                {s3RefusalReply(400, "ExpiredToken"), kQuarnKitLoginFailed},
                                {s3RefusalReply(403, "AccessDenied"), std::nullopt},
                                {s3RefusalReply(404, "NoSuchBucket"), kQuarnKitNoSuchItem},
                                {s3RefusalReply(404, "NoSuchKey"), std::nullopt},
                                {httpReply(404, "<html>not found</html>"), kQuarnKitNoSuchItem},
                                {httpReply(200, "<html>hello</html>"), kQuarnKitProtocolError},
                                {httpReply(302, "", "Location: /login\r\n"), kQuarnKitRefused}};
  for (size_t i = 0; i < table.size(); ++i) {
    MemorySession server;
    server.store().setIntercept([&table, i](const HTTPSeen&) { return table[i].reply; });
    const auto session = server.makeSession();
    NSErrorRef error;
    EXPECT_EQ(session->logIn(&error), !table[i].refusal) << i;
    if (table[i].refusal) {
      EXPECT_TRUE(hasCode(error, {*table[i].refusal})) << i;
    }
  }
}

TEST(S3Login, ABusyServerTakesNoFurtherSession) {
  ManualClock clock;
  MemorySession server;
  server.store().setIntercept([](const HTTPSeen&) { return s3RefusalReply(503, "SlowDown"); });
  const auto session = server.makeSession();
  NSErrorRef error;
  auto login = std::async(std::launch::async, [&] { return session->logIn(&error); });
  while (login.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advance(2);
  EXPECT_FALSE(login.get());
  EXPECT_TRUE(hasCode(error, {kQuarnKitTooManyConnections}));
  EXPECT_EQ(server.store().asked().size(), 5u) << "a handful of attempts";
}

TEST(S3Login, AnEndpointThatIsNoneIsToldOf) {
  MemorySession server;
  SessionEnvironment environment;
  environment.credentials = std::make_shared<KCCredentials>();
  environment.transcript = std::make_shared<KeptTranscript>();
  S3Session session(environment, std::nullopt, std::make_shared<S3Knowledge>());
  NSErrorRef error;
  EXPECT_FALSE(session.logIn(&error));
  EXPECT_THAT(error->localizedDescription(), HasSubstr("https://host:port"));
}

TEST(S3Login, WithoutAKeyNothingIsSigned) {
  MemorySession server({}, [](KCCredentials& credentials) {
    credentials.setUsername(std::nullopt);
    credentials.setPassword(std::nullopt);
  });
  NSErrorRef error;
  EXPECT_TRUE(listTop(server.session(), &error));
  EXPECT_EQ(server.store().server().seen().back().header("authorization"), "");
}

TEST(S3Login, WithoutAKeyABucketThatIsNotPublicCannotBeUsed) {
  MemorySession server({}, [](KCCredentials& credentials) { credentials.setUsername(std::nullopt); });
  server.store().setIntercept([](const HTTPSeen&) { return s3RefusalReply(403, "AccessDenied"); });
  NSErrorRef error;
  EXPECT_FALSE(server.makeSession()->logIn(&error));
  EXPECT_TRUE(hasCode(error, {kQuarnKitPermissionDenied}));
}

TEST(S3Login, TheListOfBucketsIsAskedForWhenNoBucketIsNamed) {
  MemorySession server({}, [](KCCredentials& credentials) { credentials.setInitialPath(std::nullopt); });
  NSErrorRef error;
  ASSERT_TRUE(server.makeFirstSession()->logIn(&error)) << error->description();
  EXPECT_THAT(server.store().asked(), ElementsAre("GET /"));
  EXPECT_EQ(server.session().loginPath(), "/");
}

TEST(S3Signing, BodiesAreSignedWhereNothingElseProtectsThem) {
  MemorySession server;
  const auto file = temporaryFile(contractContent(100000));
  KeptControl control;
  NSErrorRef error;
  ASSERT_TRUE(server.session().upload(*file, "/test/file", 0, control, &error));
  const HTTPSeen seen = server.store().server().seen().back();
  EXPECT_EQ(seen.header("x-amz-content-sha256"), s3SHA256(contractContent(100000)));
}

TEST(S3Signing, ASessionsTokenIsPartOfWhatIsSigned) {
  MemorySession server({}, [](KCCredentials& c) { c.setOption("sessionToken", "TOKENTOKENTOKEN"); });
  const HTTPSeen seen = server.store().server().seen().back();
  EXPECT_EQ(seen.header("x-amz-security-token"), "TOKENTOKENTOKEN");
  EXPECT_THAT(seen.header("authorization"),
              HasSubstr("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token"));
}

TEST(S3Signing, TheKeyIsThatOfThePublishedExample) {
  const SignatureV4Scope scope{"AKIDEXAMPLE", "us-east-1", "iam", "20150830T123600Z"};
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  EXPECT_EQ(hexadecimal(signingKey(secret, scope)),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// Whoever reads the log of a conversation cannot repeat it.
TEST(S3Transcript, ShowsTheConversationWithoutItsSecrets) {
  MemorySession server({}, [](KCCredentials& c) { c.setOption("sessionToken", "TOKENTOKENTOKEN"); });
  const auto file = temporaryFile("the content of the file");
  KeptControl control;
  NSErrorRef error;
  ASSERT_TRUE(server.session().upload(*file, "/test/file", 0, control, &error));
  const std::string text = server.transcript().text();
  const HTTPSeen seen = server.store().server().seen().back();
  EXPECT_THAT(text, HasSubstr("PUT /test/file"));
  EXPECT_THAT(text, HasSubstr("200"));
  const std::string authorization = seen.header("authorization");
  const SignatureV4Scope scope{"AKIAIOSFODNN7EXAMPLE", "us-east-1", "s3", seen.header("x-amz-date")};
  EXPECT_THAT(authorization, HasSubstr(scope.text())) << "the scope that the key is made for";
  const std::string key = signingKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", scope);
  for (const std::string& secret :
       {key, hexadecimal(key), std::string("wJalrXUtnFEMI"), std::string("TOKENTOKENTOKEN"), authorization,
        authorization.substr(authorization.rfind('=') + 1), std::string("the content of the file")}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace ombra
