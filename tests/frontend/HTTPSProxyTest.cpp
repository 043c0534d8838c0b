#include "frontend/HTTPSProxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/CertificateProbe.h"
#include "remote/KCTypes.h"
#include "remote/QuarnKitError.h"
#include "tests/frontend/PlainServer.h"
#include "tests/frontend/Surroundings.h"

namespace ombra {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr std::chrono::seconds kProbeLimit{10};

// No variable of the machine's own counts.
class HTTPSProxies : public testing::Test {
 protected:
  const ScopedEnvironment iAll{"all_proxy", ""};
  const ScopedEnvironment iALL{"ALL_PROXY", ""};
  const ScopedEnvironment iHTTPS{"HTTPS_PROXY", ""};
  const ScopedEnvironment iNo{"no_proxy", ""};
  const ScopedEnvironment iNO{"NO_PROXY", ""};
};

TEST_F(HTTPSProxies, AreReadAsRequestsReadThem) {
  struct Row {
    const char* value;
    const char* host;
    int port;
    const char* authorization;
  };
  const Row table[] = {
      {"http://proxy:3128", "proxy", 3128, ""},
      {"http://proxy:3128/", "proxy", 3128, ""},
      {"proxy:3128", "proxy", 3128, ""},
      {"HTTP://proxy", "proxy", 1080, ""},
      {"http://[::1]:3128", "::1", 3128, ""},
      {"http://me:secret@proxy:3128", "proxy", 3128, "Basic bWU6c2VjcmV0"},
      {"http://me:secr%65t@proxy:3128", "proxy", 3128, "Basic bWU6c2VjcmV0"},
      {"http://me@proxy:3128", "proxy", 3128, "Basic bWU6"},
  };
  for (const Row& row : table) {
    const ScopedEnvironment variable("https_proxy", row.value);
    const auto proxy = HTTPSProxy::forHost("files.example");
    ASSERT_TRUE(proxy) << row.value;
    EXPECT_EQ(proxy->host, row.host) << row.value;
    EXPECT_EQ(proxy->port, row.port) << row.value;
    EXPECT_EQ(proxy->authorization, row.authorization) << row.value;
  }
}

TEST_F(HTTPSProxies, OfOtherKindsAndWithoutSenseAreNone) {
  for (const char* value : {"socks5://proxy:1080", "https://proxy:443", "http://", "http://proxy:0",
                            "http://proxy:70000", "http://proxy:x"}) {
    const ScopedEnvironment variable("https_proxy", value);
    EXPECT_FALSE(HTTPSProxy::forHost("files.example")) << value;
  }
}

TEST_F(HTTPSProxies, AreNotForThisMachineNorForWhatIsExcepted) {
  const ScopedEnvironment variable("https_proxy", "http://proxy:3128");
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "::1"})
    EXPECT_FALSE(HTTPSProxy::forHost(host)) << host;
  const ScopedEnvironment excepted(
      "no_proxy", "intern.example, .other.example,last.example.\t10.1.0.0/17 192.0.2.7,fd00::/8,10.9.0.0/33");
  for (const char* host : {"intern.example", "a.intern.example", "Other.Example", "a.other.example",
                           "last.example", "10.1.127.255", "192.0.2.7", "fd12::1"})
    EXPECT_FALSE(HTTPSProxy::forHost(host)) << host;
  for (const char* host :
       {"example", "xintern.example", "10.1.128.0", "192.0.2.70", "2.7", "fe00::1", "10.9.0.1"})
    EXPECT_TRUE(HTTPSProxy::forHost(host)) << host;
  const ScopedEnvironment all("no_proxy", "*");
  EXPECT_FALSE(HTTPSProxy::forHost("example"));
}

TEST_F(HTTPSProxies, AreNotThereWhereNothingNamesOne) {
  const ScopedEnvironment variable("https_proxy", "");
  EXPECT_FALSE(HTTPSProxy::forHost("files.example"));
  const ScopedEnvironment all("ALL_PROXY", "http://proxy:3128");
  EXPECT_TRUE(HTTPSProxy::forHost("files.example"));
}

// A server that only the proxy knows.
class CertificatesThroughAProxy : public HTTPSProxies {
 protected:
  std::optional<ServerCertificate> probe(const PlainServer& proxy, uint32_t protocol) {
    const ScopedEnvironment variable("https_proxy",
                                     ("http://me:secret@127.0.0.1:" + std::to_string(proxy.port())).c_str());
    return probeServerCertificate({"files.invalid", 443, protocol}, kProbeLimit, &iError);
  }
  std::vector<std::string> readHead(int socket) {
    std::vector<std::string> head;
    for (std::string line = readLineOf(socket); !line.empty(); line = readLineOf(socket))
      head.push_back(line);
    return head;
  }

  const TestCertificate iCertificate = makeLocalhostCertificate();
  NSErrorRef iError;
};

TEST_F(CertificatesThroughAProxy, AreSeenThroughATunnel) {
  for (const uint32_t protocol : {kProtocolWebDAVTLS, kProtocolS3}) {
    std::vector<std::string> asked;
    std::string name;
    {
      const PlainServer proxy([&](int socket) {
        asked = readHead(socket);
        sayTo(socket, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n");
        serveTLS(socket, iCertificate, &name);
      });
      const auto seen = probe(proxy, protocol);
      ASSERT_TRUE(seen) << iError->description();
      EXPECT_EQ(seen->fingerprint, iCertificate.fingerprint);
    }
    EXPECT_THAT(asked, ElementsAre("CONNECT files.invalid:443 HTTP/1.1", "Host: files.invalid:443",
                                   "Proxy-Authorization: Basic bWU6c2VjcmV0"));
    EXPECT_EQ(name, "files.invalid");
  }
}

TEST_F(CertificatesThroughAProxy, AreNotSeenWhereItOpensNoTunnelAndItsReasonIsTold) {
  for (const char* answer :
       {"HTTP/1.1 407 Who are you\r\n\r\n", "HTTP/1.0 403 Who are you\r\nX: y\r\n\r\n"}) {
    const PlainServer proxy([&](int socket) {
      readHead(socket);
      sayTo(socket, answer);
    });
    EXPECT_FALSE(probe(proxy, kProtocolWebDAVTLS));
    EXPECT_TRUE(QuarnKitError::isCode(iError, kQuarnKitCouldNotConnect)) << iError->description();
    EXPECT_THAT(iError->description(), HasSubstr("Who are you"));
    EXPECT_THAT(iError->description(), Not(HasSubstr("secret")));
  }
}

TEST_F(CertificatesThroughAProxy, AreSeenWhereItsLinesEndWithoutACarriageReturn) {
  const PlainServer proxy([&](int socket) {
    readHead(socket);
    sayTo(socket, "HTTP/1.0 200 OK\nVia: x\n\n");
    serveTLS(socket, iCertificate);
  });
  EXPECT_TRUE(probe(proxy, kProtocolWebDAVTLS)) << iError->description();
}

TEST_F(CertificatesThroughAProxy, AreNotSeenWhereItTalksWithoutEnd) {
  const PlainServer proxy([&](int socket) {
    readHead(socket);
    sayTo(socket, "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x'));
  });
  EXPECT_FALSE(probe(proxy, kProtocolWebDAVTLS));
  EXPECT_TRUE(QuarnKitError::isCode(iError, kQuarnKitCouldNotConnect)) << iError->description();
}

TEST_F(CertificatesThroughAProxy, AreNotSeenWhereItHangsUp) {
  const PlainServer proxy([&](int socket) {
    readHead(socket);
    sayTo(socket, "HTTP/1.1 200 OK\r\nX: y\r\n");
  });
  EXPECT_FALSE(probe(proxy, kProtocolWebDAVTLS));
  EXPECT_TRUE(QuarnKitError::isCode(iError, kQuarnKitConnectionLost)) << iError->description();
  EXPECT_THAT(iError->description(), HasSubstr("the proxy 127.0.0.1 hung up"));
}

// The host is no name of this machine's, but leads there.
TEST_F(CertificatesThroughAProxy, OfFTPServersAreSeenWithoutIt) {
  const PlainServer server([this](int socket) { serveTLS(socket, iCertificate); });
  const ScopedEnvironment variable("https_proxy", "http://127.0.0.1:1");
  const auto probeAt = [&](uint32_t protocol) {
    return probeServerCertificate({"0.0.0.0", server.port(), protocol}, kProbeLimit, &iError);
  };
  EXPECT_TRUE(probeAt(kProtocolFTPImplicitTLS)) << iError->description();
  EXPECT_FALSE(probeAt(kProtocolWebDAVTLS));
}

}  // namespace
}  // namespace ombra
