// What goes over the wire, and what comes back.
#include "tests/http/ClientFixture.h"

namespace ombra {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

TEST_F(HTTPClientTest, SendsBytesWithTheirLengthAndNothingThatNobodyAskedFor) {
  serve([](const HTTPSeen&) { return httpReply(201); });
  HTTPRequest put = request("PUT", "/a%20b?x=1");
  put.headers = {{"X-Mine", "yes"}, {"X-Empty", ""}};
  put.body = HTTPBody{"content", {}, {}, {}};
  EXPECT_EQ(statusOf(put), 201);
  const HTTPSeen seen = server->seen().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/a%20b?x=1");
  EXPECT_EQ(seen.body, "content");
  EXPECT_EQ(seen.header("content-length"), "7");
  EXPECT_EQ(seen.header("x-mine"), "yes");
  EXPECT_EQ(seen.headers.count("x-empty"), 1u);
  for (const char* absent : {"expect", "content-type", "transfer-encoding", "authorization", "cookie"})
    EXPECT_EQ(seen.headers.count(absent), 0u) << absent;
}

TEST_F(HTTPClientTest, AnEmptyBodyHasALengthAndNoBodyHasNone) {
  serve([](const HTTPSeen&) { return httpReply(200); });
  HTTPRequest post = request("POST", "/");
  post.body = HTTPBody{};
  EXPECT_EQ(statusOf(post), 200);
  EXPECT_EQ(statusOf(request("MKCOL", "/new/")), 200);
  EXPECT_EQ(server->seen().at(0).header("content-length"), "0");
  EXPECT_EQ(server->seen().at(1).headers.count("content-length"), 0u);
}

TEST_F(HTTPClientTest, SendsASourceWithItsLengthOrInChunks) {
  serve([](const HTTPSeen&) { return httpReply(201); });
  const std::string content(3'000'000, 'x');
  for (const bool tellsLength : {true, false}) {
    HTTPRequest put = request("PUT");
    put.body = pieces(content, tellsLength, false);
    EXPECT_EQ(statusOf(put), 201);
    const HTTPSeen seen = server->seen().back();
    EXPECT_TRUE(seen.body == content);
    EXPECT_EQ(seen.header("content-length"), tellsLength ? "3000000" : "");
    EXPECT_EQ(seen.header("transfer-encoding"), tellsLength ? "" : "chunked");
  }
}

TEST_F(HTTPClientTest, ABodyThatAsksLeaveIsSentWhenTheServerAgrees) {
  serve([](const HTTPSeen&) { return httpReply(201); });
  HTTPRequest put = request("PUT");
  put.body = pieces("content", false, false);
  put.asksLeave = true;
  EXPECT_EQ(statusOf(put), 201);
  EXPECT_EQ(server->seen().at(0).header("expect"), "100-continue");
  EXPECT_EQ(server->seen().at(0).body, "content");
}

// As older servers answer, and what stands before them.
TEST_F(HTTPClientTest, WhereLeaveCannotBeAskedForTheBodyIsSentWithoutIt) {
  serve([](const HTTPSeen&) { return httpReply(201); });
  server->setBeforeBody([](const HTTPSeen& head) -> std::optional<HTTPReply> {
    if (head.header("expect").empty()) return std::nullopt;
    return httpReply(417, "", "Connection: close\r\n");
  });
  HTTPRequest put = request("PUT");
  put.body = pieces("content", false, false);
  put.asksLeave = true;
  EXPECT_EQ(statusOf(put), 201);
  EXPECT_EQ(server->seen().back().body, "content");
}

TEST_F(HTTPClientTest, HEADHasAHeadAlone) {
  serve([](const HTTPSeen&) {
    HTTPReply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"x\"\r\n\r\n";
    return reply;
  });
  EXPECT_EQ(statusOf(request("HEAD")), 200);
  ASSERT_NE(response.header("etag"), nullptr);
  EXPECT_EQ(*response.header("ETAG"), "\"x\"");
  EXPECT_EQ(response.header("absent"), nullptr);
}

TEST_F(HTTPClientTest, HeadersComeInTheirOrderWithoutBlanksAroundThem) {
  serve([](const HTTPSeen&) { return httpReply(200, "", "A:  one \r\nB: two\r\na: three\r\nC:\r\n"); });
  EXPECT_EQ(statusOf(request("GET")), 200);
  EXPECT_THAT(response.allHeaders("A"), ElementsAre("one", "three"));
  EXPECT_EQ(*response.header("C"), "");
}

TEST_F(HTTPClientTest, AnInterimAnswerIsNotTheAnswer) {
  serve([](const HTTPSeen&) {
    HTTPReply reply = httpReply(200, "body");
    reply.bytes = "HTTP/1.1 102 Processing\r\nX-Interim: 1\r\n\r\n" + reply.bytes;
    return reply;
  });
  EXPECT_EQ(statusOf(request("GET")), 200);
  EXPECT_EQ(response.body, "body");
  EXPECT_EQ(response.header("X-Interim"), nullptr);
}

TEST_F(HTTPClientTest, EveryStatusIsAnAnswerAndTheConnectionIsKept) {
  serve([](const HTTPSeen& seen) { return httpReply(std::stoi(seen.target.substr(1)), "words"); });
  for (const int status : {200, 207, 301, 304, 400, 401, 404, 412, 500, 507})
    EXPECT_EQ(statusOf(request("GET", "/" + std::to_string(status))), status);
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(HTTPClientTest, RedirectsAreNotFollowed) {
  serve([](const HTTPSeen&) { return httpReply(302, "", "Location: /other\r\n"); });
  EXPECT_EQ(statusOf(request("GET")), 302);
  EXPECT_THAT(server->lines(), ElementsAre("GET /"));
}

TEST_F(HTTPClientTest, ATakerGetsAGoodBodyInOrderAndKnowsTheHead) {
  const std::string content(2'000'000, 'y');
  serve([&](const HTTPSeen&) { return httpReply(200, content, "ETag: \"x\"\r\n"); });
  HTTPRequest get = request("GET");
  std::string taken;
  size_t longest = 0;
  get.take = [&](const HTTPResponse& head, std::span<const std::byte> piece) {
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.header("ETag"), nullptr);
    taken.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    longest = std::max(longest, piece.size());
    return true;
  };
  EXPECT_EQ(statusOf(get), 200);
  EXPECT_TRUE(taken == content);
  EXPECT_TRUE(response.body.empty());
  EXPECT_GE(longest, 128u * 1024u) << "a system call for each small piece costs too much";
}

TEST_F(HTTPClientTest, WhatHasArrivedIsGivenToTheTakerAlsoWhenTheRestIsNotThereYet) {
  std::promise<void> rest;
  serve([&](const HTTPSeen&) {
    HTTPReply reply = httpReply(200, std::string(200, 'z'));
    reply.later = reply.bytes.substr(reply.bytes.size() - 100);
    reply.bytes.resize(reply.bytes.size() - 100);
    reply.when = rest.get_future().share();
    return reply;
  });
  HTTPRequest get = request("GET");
  std::vector<size_t> sizes;
  get.take = [&](const HTTPResponse&, std::span<const std::byte> piece) {
    // The rest comes only after the first part was seen here.
    if (sizes.empty()) rest.set_value();
    sizes.push_back(piece.size());
    return true;
  };
  EXPECT_EQ(statusOf(get), 200);
  EXPECT_THAT(sizes, ElementsAre(100u, 100u));
}

TEST_F(HTTPClientTest, TheBodyOfARefusalIsCollectedAndNotTaken) {
  serve([](const HTTPSeen&) { return httpReply(404, "not here"); });
  HTTPRequest get = request("GET");
  get.take = [](const HTTPResponse&, std::span<const std::byte>) {
    ADD_FAILURE() << "an error document is no content";
    return true;
  };
  EXPECT_EQ(statusOf(get), 404);
  EXPECT_EQ(response.body, "not here");
}

TEST_F(HTTPClientTest, TheTranscriptShowsHeadsWithoutBodiesAndSecrets) {
  serve([](const HTTPSeen&) {
    return httpReply(200, "secret-content", "Set-Cookie: session=secret-cookie\r\nX-Shown: shown\r\n");
  });
  HTTPRequest put = request("PUT", "/path?X-Amz-Signature=secret-signature&y=1");
  put.headers = {{"Authorization", "secret-authorization"}, {"X-Amz-Security-Token", "secret-token"}};
  put.body = HTTPBody{"secret-body", {}, {}, {}};
  EXPECT_EQ(statusOf(put), 200);
  const std::string text = transcript->text();
  EXPECT_THAT(text, HasSubstr("> PUT /path?X-Amz-Signature=***&y=1 HTTP/1.1\n"));
  EXPECT_THAT(text, HasSubstr("> Authorization: ***\n"));
  EXPECT_THAT(text, HasSubstr("< HTTP/1.1 200 Whatever\n"));
  EXPECT_THAT(text, HasSubstr("< X-Shown: shown\n"));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("* "))) << "remarks are for those who ask for them";
}

TEST_F(HTTPClientTest, AVerboseTranscriptTellsOfTheConnectionToo) {
  serve([](const HTTPSeen&) { return httpReply(200, "content"); });
  credentials->setUseVerboseLogging(true);
  EXPECT_EQ(statusOf(request("GET", "/path")), 200);
  const std::string text = transcript->text();
  EXPECT_THAT(text, HasSubstr("> GET /path HTTP/1.1\n"));
  EXPECT_THAT(text, HasSubstr("< * Connected to 127.0.0.1"));
  EXPECT_THAT(text, Not(HasSubstr("content\n")));
}

TEST_F(HTTPClientTest, TheTranscriptTellsOfAProxyWithoutItsPassword) {
  serve([](const HTTPSeen&) { return httpReply(200); });
  const std::string address = server->url("");
  setenv("http_proxy", ("http://me:proxy-secret@" + address.substr(address.find("://") + 3)).c_str(), 1);
  credentials->setUseVerboseLogging(true);
  HTTPRequest get = request("GET");
  get.url = "http://server.invalid/path";
  EXPECT_EQ(statusOf(get), 200);
  unsetenv("http_proxy");
  EXPECT_EQ(server->seen().at(0).header("proxy-authorization"), "Basic bWU6cHJveHktc2VjcmV0");
  const std::string text = transcript->text();
  EXPECT_THAT(text, HasSubstr("http_proxy == 'http://***@127.0.0.1:"));
  for (const char* secret : {"proxy-secret", "bWU6cHJveHktc2VjcmV0"})
    EXPECT_THAT(text, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace ombra
