// How a feed is fetched, and what is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "fshelper/SUFeedReader.h"
#include "tests/fshelper/controller/ControllerTestSupport.h"
#include "tests/fshelper/controller/FeedServer.h"

namespace ombra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr size_t kMebibyte = size_t{1} << 20;

// Made once: keys and signatures take their time.
const TestCertificate& authority() {
  static const TestCertificate sAuthority =
      makeTestCertificate({.commonName = "Authority", .isAuthority = true});
  return sAuthority;
}
const TestCertificate& serverCertificate() {
  static const TestCertificate sCertificate = makeLocalhostCertificate(&authority());
  return sCertificate;
}

class UpdateFeed : public ::testing::Test {
 protected:
  UpdateFeed() { writeTestFile(folder.path("authorities.pem"), authority().pem); }

  std::unique_ptr<FeedServer> serve(FeedServer::Script script) {
    return std::make_unique<FeedServer>(serverCertificate(), std::move(script));
  }
  std::optional<std::string> read(const std::string& url, SUFeedReader::Limits limits = {}) {
    reason.clear();
    SUFeedReader reader(limits);
    std::optional<std::string> feed = reader.read(url, &reason);
    EXPECT_EQ(feed.has_value(), reason.empty()) << reason;
    return feed;
  }
  // The reason why there is none.
  std::string reasonAgainst(const std::string& url, SUFeedReader::Limits limits = {}) {
    EXPECT_EQ(read(url, limits), std::nullopt);
    return reason;
  }

  TestFolder folder;
  const TestVariable authorities{"SSL_CERT_FILE", folder.path("authorities.pem")};
  std::string reason;
};

TEST_F(UpdateFeed, IsReadOverHTTPS) {
  const auto server = serve([](const std::string&) { return FeedServer::reply(200, "<rss/>"); });
  EXPECT_EQ(read(server->url("/feed.xml?x=1")), "<rss/>");
  EXPECT_THAT(server->targets(), ElementsAre("/feed.xml?x=1"));
}

TEST_F(UpdateFeed, IsNotReadFromAServerThatNoAuthorityVouchesFor) {
  const TestVariable none("SSL_CERT_FILE", "/dev/null");
  const auto server = serve([](const std::string&) { return FeedServer::reply(200, "<rss/>"); });
  EXPECT_THAT(reasonAgainst(server->url("/")), HasSubstr("certificate"));
  EXPECT_THAT(server->targets(), ElementsAre());
}

TEST_F(UpdateFeed, AByteMoreThanAMebibyteIsTooMuch) {
  std::string body(kMebibyte, 'x');
  const auto server = serve([&body](const std::string&) { return FeedServer::reply(200, body); });
  EXPECT_EQ(read(server->url("/")), body);
  body += 'x';
  EXPECT_THAT(reasonAgainst(server->url("/")), HasSubstr("too long"));
}

TEST_F(UpdateFeed, AnAnswerThatIsNoFeedNamesItsNumber) {
  const auto server = serve([](const std::string&) { return FeedServer::reply(404, "gone"); });
  EXPECT_EQ(reasonAgainst(server->url("/")), "the server answers 404");
}

TEST_F(UpdateFeed, ARedirectWithinHTTPSIsFollowed) {
  const auto server = serve([](const std::string& target) {
    return target == "/old" ? FeedServer::reply(301, "", "Location: /new\r\n")
                            : FeedServer::reply(200, "<rss/>");
  });
  EXPECT_EQ(read(server->url("/old")), "<rss/>");
  EXPECT_THAT(server->targets(), ElementsAre("/old", "/new"));
}

TEST_F(UpdateFeed, ARedirectThatLeavesHTTPSIsNotFollowed) {
  for (const char* location : {"http://127.0.0.1/", "file:///etc/passwd", "https://"}) {
    const auto server = serve([location](const std::string&) {
      return FeedServer::reply(302, "", "Location: " + std::string(location) + "\r\n");
    });
    EXPECT_THAT(reasonAgainst(server->url("/")), HasSubstr("leads elsewhere, and not by https")) << location;
  }
}

TEST_F(UpdateFeed, RedirectsInACircleEnd) {
  const auto server =
      serve([](const std::string&) { return FeedServer::reply(307, "", "Location: /again\r\n"); });
  EXPECT_THAT(reasonAgainst(server->url("/")), HasSubstr("circle"));
  EXPECT_EQ(server->targets().size(), 6u);
}

TEST_F(UpdateFeed, OtherSchemesAreRefused) {
  for (const char* url :
       {"http://127.0.0.1:1/feed.xml", "ftp://127.0.0.1/feed.xml", "feed.xml", "/feed.xml", ""}) {
    EXPECT_THAT(reasonAgainst(url), HasSubstr("over https alone")) << url;
  }
  EXPECT_THAT(reasonAgainst("https://"), HasSubstr("no URL"));
  EXPECT_THAT(reasonAgainst("https://user:secret@127.0.0.1/"), HasSubstr("no URL"));
}

TEST_F(UpdateFeed, AServerThatNeverAnswersIsGivenUp) {
  const auto server = serve([](const std::string&) { return std::nullopt; });
  EXPECT_THAT(reasonAgainst(server->url("/"), {.silence = std::chrono::milliseconds(20)}), HasSubstr("GET"));
}

TEST_F(UpdateFeed, AServerThatStopsInTheMiddleIsGivenUpAfterTheWholeTime) {
  const auto server = serve([](const std::string&) {
    FeedServer::Answer answer = FeedServer::reply(200, "<rss/>", "");
    answer.bytes.resize(answer.bytes.size() - 1);
    answer.closes = false;
    return answer;
  });
  EXPECT_EQ(reasonAgainst(server->url("/"), {.whole = std::chrono::milliseconds(20)}),
            "the server takes too long");
}

TEST_F(UpdateFeed, AHandshakeThatNeverEndsIsGivenUp) {
  const DeafPort deaf;
  EXPECT_FALSE(read(deaf.url(), {.connect = std::chrono::milliseconds(20)}));
  EXPECT_FALSE(reason.empty());
}

TEST_F(UpdateFeed, AnInterruptEndsAReadThatHangs) {
  const auto server = serve([](const std::string&) { return std::nullopt; });
  SUFeedReader reader;
  auto result = std::async(std::launch::async, [&] { return reader.read(server->url("/"), &reason); });
  server->waitForRequest();
  reader.interrupt();
  EXPECT_EQ(result.get(), std::nullopt);
  std::string again;
  EXPECT_EQ(reader.read(server->url("/"), &again), std::nullopt);
  EXPECT_EQ(again, "the program is about to end");
}

TEST_F(UpdateFeed, IsReadFromAFile) {
  writeTestFile(folder.path("feed one.xml"), "<rss/>");
  EXPECT_EQ(read("file://" + folder.path("feed%20one.xml")), "<rss/>");
  EXPECT_EQ(read("file://localhost" + folder.path("feed%20one.xml")), "<rss/>");
}

TEST_F(UpdateFeed, AFileIsBoundedToo) {
  writeTestFile(folder.path("feed"), std::string(kMebibyte, 'x'));
  EXPECT_EQ(read("file://" + folder.path("feed"))->size(), kMebibyte);
  writeTestFile(folder.path("feed"), std::string(kMebibyte + 1, 'x'));
  EXPECT_THAT(reasonAgainst("file://" + folder.path("feed")), HasSubstr("longer than 1 MiB"));
}

TEST_F(UpdateFeed, WhatIsNoFileIsNotReadAndNotWaitedFor) {
  ASSERT_EQ(::mkfifo(folder.path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(reasonAgainst("file://" + folder.path("pipe")), "it is no file");
  EXPECT_EQ(reasonAgainst("file://" + folder.path()), "it is no file");
  EXPECT_EQ(reasonAgainst("file:///dev/zero"), "it is no file");
  EXPECT_EQ(reasonAgainst("file://" + folder.path("missing")), "No such file or directory");
}

}  // namespace
}  // namespace ombra
