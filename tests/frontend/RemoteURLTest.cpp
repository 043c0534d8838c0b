#include "frontend/RemoteURL.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/ArgumentSecrets.h"
#include "remote/KCTypes.h"

namespace ombra {
namespace {

using testing::HasSubstr;
using testing::Not;

struct GoodURL {
  const char* text;
  uint32_t protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  const char* host;
  int port;
  std::optional<std::string> path;
};

class GoodURLs : public testing::TestWithParam<GoodURL> {};

TEST_P(GoodURLs, AreReadIntoTheirParts) {
  const GoodURL& expected = GetParam();
  Failure failure;
  const auto url = parseRemoteURL(expected.text, &failure);
  ASSERT_TRUE(url) << expected.text << ": " << failure.text();
  EXPECT_EQ(url->protocol, expected.protocol);
  EXPECT_EQ(url->username, expected.username);
  EXPECT_EQ(url->password, expected.password);
  EXPECT_EQ(url->host, expected.host);
  EXPECT_EQ(url->port, expected.port);
  EXPECT_EQ(url->path, expected.path);
}

constexpr auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, GoodURLs,
    testing::Values(
        GoodURL{"sftp://nas", kProtocolSFTP, kNone, kNone, "nas", 0, kNone},
        GoodURL{"sftp://nas/", kProtocolSFTP, kNone, kNone, "nas", 0, "/"},
        GoodURL{"SFTP://nas/a/b", kProtocolSFTP, kNone, kNone, "nas", 0, "/a/b"},
        GoodURL{"sftp://anna@nas:2222/a", kProtocolSFTP, "anna", kNone, "nas", 2222, "/a"},
        GoodURL{"sftp://anna:secret@nas/a", kProtocolSFTP, "anna", "secret", "nas", 0, "/a"},
        GoodURL{"sftp://anna:@nas/a", kProtocolSFTP, "anna", "", "nas", 0, "/a"},
        GoodURL{"sftp://anna:a%3Ab%40c%2Fd@nas", kProtocolSFTP, "anna", "a:b@c/d", "nas", 0, kNone},
        GoodURL{"sftp://anna:a:b@nas", kProtocolSFTP, "anna", "a:b", "nas", 0, kNone},
        GoodURL{"sftp://anna%40firm@nas", kProtocolSFTP, "anna@firm", kNone, "nas", 0, kNone},
        GoodURL{"sftp://nas/~", kProtocolSFTP, kNone, kNone, "nas", 0, "~"},
        GoodURL{"sftp://nas/~/", kProtocolSFTP, kNone, kNone, "nas", 0, "~"},
        GoodURL{"sftp://nas/~/x/y", kProtocolSFTP, kNone, kNone, "nas", 0, "~/x/y"},
        GoodURL{"sftp://nas/~bob/x", kProtocolSFTP, kNone, kNone, "nas", 0, "/~bob/x"},
        GoodURL{"sftp://nas/a%20b/%C3%BC", kProtocolSFTP, kNone, kNone, "nas", 0, "/a b/ü"},
        GoodURL{"sftp://nas/ü", kProtocolSFTP, kNone, kNone, "nas", 0, "/ü"},
        GoodURL{"sftp://nas/a@b:c", kProtocolSFTP, kNone, kNone, "nas", 0, "/a@b:c"},
        GoodURL{"sftp://nas/what%3F%23%25", kProtocolSFTP, kNone, kNone, "nas", 0, "/what?#%"},
        GoodURL{"sftp://nas//a///b//", kProtocolSFTP, kNone, kNone, "nas", 0, "/a/b"},
        GoodURL{"sftp://[::1]/a", kProtocolSFTP, kNone, kNone, "::1", 0, "/a"},
        GoodURL{"sftp://anna@[fe80::1%25eth0]:22", kProtocolSFTP, "anna", kNone, "fe80::1%eth0", 22, kNone},
        GoodURL{"sftp://my_alias:65535", kProtocolSFTP, kNone, kNone, "my_alias", 65535, kNone},
        GoodURL{"file:///srv/a", kProtocolFile, kNone, kNone, "", 0, "/srv/a"},
        GoodURL{"file:///", kProtocolFile, kNone, kNone, "", 0, "/"},
        GoodURL{"file:///~/a", kProtocolFile, kNone, kNone, "", 0, "/~/a"},
        GoodURL{"file://localhost/srv", kProtocolFile, kNone, kNone, "localhost", 0, "/srv"},
        GoodURL{"ftp://nas/a", kProtocolFTP, kNone, kNone, "nas", 0, "/a"},
        GoodURL{"ftps://nas/a", kProtocolFTPImplicitTLS, kNone, kNone, "nas", 0, "/a"},
        GoodURL{"ftpes://nas/a", kProtocolFTPExplicitTLS, kNone, kNone, "nas", 0, "/a"},
        GoodURL{"dav://nas/a", kProtocolWebDAV, kNone, kNone, "nas", 0, "/a"},
        GoodURL{"http://nas/a", kProtocolWebDAV, kNone, kNone, "nas", 0, "/a"},
        GoodURL{"davs://nas/a", kProtocolWebDAVTLS, kNone, kNone, "nas", 0, "/a"},
        GoodURL{"https://nas:8443/a", kProtocolWebDAVTLS, kNone, kNone, "nas", 8443, "/a"},
        GoodURL{"ftp://nas/~/a", kProtocolFTP, kNone, kNone, "nas", 0, "~/a"},
        GoodURL{"ftpes://nas/~", kProtocolFTPExplicitTLS, kNone, kNone, "nas", 0, "~"},
        GoodURL{"davs://nas/~/a", kProtocolWebDAVTLS, kNone, kNone, "nas", 0, "/~/a"},
        GoodURL{"s3://bucket/a", kProtocolS3, kNone, kNone, "bucket", 0, "/a"},
        GoodURL{"s3://my.Bucket_1/~/a", kProtocolS3, kNone, kNone, "my.Bucket_1", 0, "/~/a"},
        GoodURL{"s3://KEY@bucket", kProtocolS3, "KEY", kNone, "bucket", 0, kNone},
        GoodURL{"s3://KEY:a+b%2Fc@bucket/", kProtocolS3, "KEY", "a+b/c", "bucket", 0, "/"},
        GoodURL{"s3://", kProtocolS3, kNone, kNone, "", 0, kNone},
        GoodURL{"s3:///", kProtocolS3, kNone, kNone, "", 0, "/"},
        GoodURL{"s3://KEY:secret@/", kProtocolS3, "KEY", "secret", "", 0, "/"}));

struct BadURL {
  const char* text;
  const char* reason;  // part of what the failure says
};

class BadURLs : public testing::TestWithParam<BadURL> {};

TEST_P(BadURLs, AreRefusedWithTheReason) {
  Failure failure;
  EXPECT_FALSE(parseRemoteURL(GetParam().text, &failure)) << GetParam().text;
  EXPECT_EQ(failure.code, kExitUsage);
  EXPECT_THAT(failure.text(), HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadURLs,
    testing::Values(
        BadURL{"", "scheme"}, BadURL{"smb://nas", "Known are sftp"}, BadURL{"nas:/srv", "scheme"},
        BadURL{"://nas", "scheme"}, BadURL{"gopher://nas", "“gopher” is not known"},
        BadURL{"sftp://", "host is missing"}, BadURL{"sftp:///srv", "host is missing"},
        BadURL{"sftp://@nas", "user name before the “@” is empty"},
        BadURL{"sftp://:pw@nas", "user name before the “@” is empty"},
        BadURL{"sftp://anna@", "host is missing"}, BadURL{"sftp://a@b@nas", "more than one “@”"},
        BadURL{"sftp://-oProxyCommand=x@nas", "cannot begin"}, BadURL{"sftp://-nas", "cannot begin"},
        BadURL{"sftp://.nas", "cannot begin"}, BadURL{"sftp://nas:", "port"}, BadURL{"sftp://nas:0", "port"},
        BadURL{"sftp://nas:65536", "port"}, BadURL{"sftp://nas:-1", "port"}, BadURL{"sftp://nas:+22", "port"},
        BadURL{"sftp://nas:2x", "port"}, BadURL{"sftp://nas:000022", "port"},
        BadURL{"sftp://::1/a", "brackets"}, BadURL{"sftp://[::1/a", "“]”"},
        BadURL{"sftp://[1.2.3.4]", "not an IPv6 address"}, BadURL{"sftp://[::1%25]", "not an IPv6 address"},
        BadURL{"sftp://[::1%25a;b]", "not an IPv6 address"}, BadURL{"sftp://[::1]x", "Only a port"},
        BadURL{"sftp://na%73", "no host name"}, BadURL{"sftp://nås", "xn--"},
        BadURL{"sftp://nas$(x)", "no host name"}, BadURL{"sftp://nas/a b", "blank"},
        BadURL{"sftp://nas/a\tb", "control"}, BadURL{"sftp://nas/a\x7f", "control"},
        BadURL{"sftp://nas/a?b", "%3F"}, BadURL{"sftp://nas/a#b", "%23"},
        BadURL{"sftp://nas/%", "hexadecimal"}, BadURL{"sftp://nas/%4", "hexadecimal"},
        BadURL{"sftp://nas/%zz", "hexadecimal"}, BadURL{"sftp://nas/%00", "control"},
        BadURL{"sftp://nas/%0a", "control"}, BadURL{"sftp://nas/a%2Fb", "%2F"},
        BadURL{"sftp://nas/%ff", "UTF-8"}, BadURL{"sftp://a%00b@nas", "control"},
        BadURL{"sftp://a:%zz@nas", "hexadecimal"}, BadURL{"file://", "names no folder"},
        BadURL{"file://nas/srv", "this machine"}, BadURL{"file://anna@/srv", "this machine"},
        BadURL{"file://localhost:22/srv", "this machine"}, BadURL{"s3:///folder", "no bucket"},
        BadURL{"s3://localhost:9000/bucket", "--endpoint"}, BadURL{"s3://buck$et/", "no name of a bucket"},
        BadURL{"s3://../a", "no name of a bucket"}, BadURL{"s3://[::1]/a", "--endpoint"},
        BadURL{"https://", "host is missing"}, BadURL{"ftp:///a", "host is missing"}));

TEST(RemoteURL, EachProtocolHasItsPort) {
  EXPECT_EQ(defaultPortOfProtocol(kProtocolSFTP), 22);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolFTP), 21);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolFTPImplicitTLS), 990);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolFTPExplicitTLS), 21);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolWebDAV), 80);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolWebDAVTLS), 443);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolFile), 0);
  EXPECT_EQ(defaultPortOfProtocol(kProtocolS3), 0);
}

TEST(RemoteURL, OneOfMoreThan8192BytesIsRefused) {
  Failure failure;
  EXPECT_TRUE(parseRemoteURL("sftp://nas/" + std::string(8192 - 11, 'a'), &failure));
  EXPECT_FALSE(parseRemoteURL("sftp://nas/" + std::string(8192 - 10, 'a'), &failure));
}

TEST(RemoteURL, AHostOfMoreThan253CharactersIsRefused) {
  Failure failure;
  EXPECT_TRUE(parseRemoteURL("sftp://" + std::string(253, 'a'), &failure));
  EXPECT_FALSE(parseRemoteURL("sftp://" + std::string(254, 'a'), &failure));
}

TEST(RemoteURL, TheFailureNeverShowsThePassword) {
  for (const char* text :
       {"sftp://anna:hunter2@nas:x", "sftp://anna:hunter2%zz@nas", "sftp://anna:hunter2@n$s",
        "sftp://anna:hunter2@nas/%ff", "gopher://anna:hunter2@nas", "sftp://a@anna:hunter2@nas",
        "sftp://anna:hunter2 @nas"}) {
    Failure failure;
    ASSERT_FALSE(parseRemoteURL(text, &failure));
    EXPECT_THAT(failure.text(), Not(HasSubstr("hunter2"))) << text;
  }
}

struct Argument {
  const char* given;
  const char* shown;
};

class ArgumentSecrets : public testing::TestWithParam<Argument> {};

TEST_P(ArgumentSecrets, LeaveTheProcessList) {
  std::string name = "ombra";
  std::string given = GetParam().given;
  char* argv[] = {name.data(), given.data(), nullptr};
  const auto taken = takeArguments(2, argv);
  EXPECT_EQ(taken, (std::vector<std::string>{"ombra", GetParam().given}));
  EXPECT_EQ(given, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, ArgumentSecrets,
                         testing::Values(Argument{"sftp://anna:secret@nas/a", "sftp://anna:xxxxxx@nas/a"},
                                         Argument{"sftp://anna:p/w@nas", "sftp://anna:xxx@nas"},
                                         Argument{"sftp://anna:p@w@nas", "sftp://anna:xxx@nas"},
                                         Argument{"gopher://a:b@c", "gopher://a:x@c"},
                                         Argument{"sftp://anna@nas:22/a", "sftp://anna@nas:22/a"},
                                         Argument{"sftp://nas/a:b@c", "sftp://nas/a:b@c"},
                                         Argument{"sftp://anna:@nas", "sftp://anna:@nas"},
                                         Argument{"--name=a:b@c", "--name=a:b@c"}));

}  // namespace
}  // namespace ombra
