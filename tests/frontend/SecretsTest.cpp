#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <cstring>
#include <thread>

#include "frontend/ChildProgram.h"
#include "frontend/LoginSecrets.h"
#include "frontend/PasswordFile.h"
#include "frontend/PrivateKeys.h"
#include "frontend/TerminalPrompt.h"
#include "tests/frontend/Surroundings.h"

namespace ombra {
namespace {

using testing::HasSubstr;
using testing::Not;

// A pseudo terminal with somebody who types once the question has been asked.
class Typist {
 public:
  Typist(const std::string& question, std::string answer)
      : iMaster(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)),
        iQuestion(question),
        iAnswer(std::move(answer)) {
    EXPECT_TRUE(grantpt(iMaster.get()) == 0 && unlockpt(iMaster.get()) == 0);
    iSlave.reset(open(ptsname(iMaster.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    iThread = std::thread([this] { work(); });
  }
  ~Typist() {
    if (iThread.joinable()) screen();
  }
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  UniqueFd terminal() const { return UniqueFd(fcntl(iSlave.get(), F_DUPFD_CLOEXEC, 0)); }
  bool echoes() const {
    termios state{};
    return tcgetattr(iSlave.get(), &state) == 0 && (state.c_lflag & ECHO) != 0;
  }
  bool echoedWhileTyping() const { return iEchoWhileTyping; }
  // All that was shown, after the last prompt ended.
  const std::string& screen() {
    if (iThread.joinable()) iThread.join();
    readAvailable();
    return iScreen;
  }

 private:
  void work() {
    while (iScreen.find(iQuestion) == std::string::npos) {
      pollfd waiting{iMaster.get(), POLLIN, 0};
      if (poll(&waiting, 1, 20000) <= 0) return;
      readOnce();
    }
    iEchoWhileTyping = echoes();
    EXPECT_EQ(write(iMaster.get(), iAnswer.data(), iAnswer.size()), static_cast<ssize_t>(iAnswer.size()));
  }
  void readOnce() {
    char buffer[512];
    const ssize_t count = read(iMaster.get(), buffer, sizeof(buffer));
    if (count > 0) iScreen.append(buffer, static_cast<size_t>(count));
  }
  void readAvailable() {
    pollfd waiting{iMaster.get(), POLLIN, 0};
    while (poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0) readOnce();
  }

  UniqueFd iMaster;
  UniqueFd iSlave;
  std::string iQuestion;
  std::string iAnswer;
  std::string iScreen;
  bool iEchoWhileTyping = true;
  std::thread iThread;
};

TEST(TerminalPrompt, TakesASecretWithoutShowingIt) {
  const Interruption interruption;
  Typist typist("Password: ", "hunter2\n");
  TerminalPrompt prompt(typist.terminal(), interruption);
  EXPECT_EQ(prompt.secret("Password: "), "hunter2");
  EXPECT_THAT(typist.screen(), Not(HasSubstr("hunter2")));
  EXPECT_FALSE(typist.echoedWhileTyping());
  EXPECT_TRUE(typist.echoes()) << "the terminal must be as it was";
}

TEST(TerminalPrompt, TakesALineAsItIsTyped) {
  const Interruption interruption;
  Typist typist("Really? ", "yes\n");
  TerminalPrompt prompt(typist.terminal(), interruption);
  EXPECT_EQ(prompt.line("Really? "), "yes");
  EXPECT_THAT(typist.screen(), HasSubstr("yes"));
}

TEST(TerminalPrompt, AnInterruptionRestoresTheTerminal) {
  const Interruption interruption;
  Typist typist("Password: ", "hun");
  TerminalPrompt prompt(typist.terminal(), interruption);
  // The kernel sends SIGINT for Ctrl-C to a foreground process; here it comes by hand, once the question
  // stands there.
  std::thread interrupter([&typist] {
    while (typist.echoes()) std::this_thread::yield();
    kill(getpid(), SIGINT);
  });
  EXPECT_EQ(prompt.secret("Password: "), std::nullopt);
  interrupter.join();
  EXPECT_TRUE(typist.echoes());
  EXPECT_TRUE(interruption.requested());
  EXPECT_EQ(interruption.exitCode(), 130);
}

TEST(TerminalPrompt, AnAnswerOfMoreThan1024BytesIsNone) {
  const Interruption interruption;
  Typist typist("Password: ", std::string(1025, 'x') + "\n");
  TerminalPrompt prompt(typist.terminal(), interruption);
  EXPECT_EQ(prompt.secret("Password: "), std::nullopt);
}

TEST(TerminalPrompt, TheEndOfTheTerminalIsNoAnswer) {
  const Interruption interruption;
  Typist typist("Password: ", "\x04");  // Ctrl-D
  TerminalPrompt prompt(typist.terminal(), interruption);
  EXPECT_EQ(prompt.secret("Password: "), std::nullopt);
}

TEST(TerminalPrompt, WhatIsNoTerminalIsNotAskedForSecrets) {
  const Interruption interruption;
  TerminalPrompt prompt(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)), interruption);
  EXPECT_EQ(prompt.secret("Password: "), std::nullopt);
}

struct PasswordCase {
  std::string content;
  std::optional<std::string> password;
};

class PasswordFiles : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordFiles, AreReadStrictly) {
  const TemporaryFolder folder;
  writeFile(folder / "pw", GetParam().content);
  std::string warning;
  Failure failure;
  EXPECT_EQ(readPasswordFile(folder / "pw", &warning, &failure), GetParam().password);
  EXPECT_EQ(warning, "");
  if (!GetParam().password) {
    EXPECT_EQ(failure.code, kExitUsage);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordFiles,
                         testing::Values(PasswordCase{"secret", "secret"}, PasswordCase{"secret\n", "secret"},
                                         PasswordCase{"secret\r\n", "secret"},
                                         PasswordCase{" a b \n", " a b "}, PasswordCase{"ü\n", "ü"},
                                         PasswordCase{std::string(1024, 'x') + "\n", std::string(1024, 'x')},
                                         PasswordCase{std::string(1025, 'x'), std::nullopt},
                                         PasswordCase{"", std::nullopt}, PasswordCase{"\n", std::nullopt},
                                         PasswordCase{"a\nb\n", std::nullopt},
                                         PasswordCase{"secret\n\n", std::nullopt},
                                         PasswordCase{std::string("a\0b", 3), std::nullopt},
                                         PasswordCase{"\xff\n", std::nullopt},
                                         PasswordCase{std::string(100000, 'x'), std::nullopt}));

TEST(PasswordFile, ThatOthersCanReadIsWarnedAbout) {
  const TemporaryFolder folder;
  writeFile(folder / "pw", "secret\n", 0644);
  std::string warning;
  Failure failure;
  EXPECT_EQ(readPasswordFile(folder / "pw", &warning, &failure), "secret");
  EXPECT_THAT(warning, HasSubstr("chmod 600"));
  EXPECT_THAT(warning, Not(HasSubstr("secret")));
}

TEST(PasswordFile, ThatIsMissingOrAFolderIsRefused) {
  const TemporaryFolder folder;
  std::string warning;
  Failure failure;
  EXPECT_FALSE(readPasswordFile(folder / "none", &warning, &failure));
  EXPECT_THAT(failure.text(), HasSubstr("No such file"));
  EXPECT_FALSE(readPasswordFile(folder.path(), &warning, &failure));
}

// Keys as ssh-keygen writes them.
class PrivateKeyFiles : public testing::Test {
 protected:
  std::string make(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"ssh-keygen", "-q", "-f", iFolder / name};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto result = runProgram(arguments, std::chrono::seconds(30));
    EXPECT_TRUE(result && result->exitStatus == 0) << (result ? result->output : "ssh-keygen is missing");
    return iFolder / name;
  }
  TemporaryFolder iFolder;
};

TEST_F(PrivateKeyFiles, AreTakenForWhatTheyAre) {
  EXPECT_EQ(kindOfPrivateKey(make("a", {"-t", "ed25519", "-N", ""})), PrivateKeyKind::kPlain);
  EXPECT_EQ(kindOfPrivateKey(make("b", {"-t", "ed25519", "-N", "passphrase"})), PrivateKeyKind::kEncrypted);
  EXPECT_EQ(kindOfPrivateKey(make("c", {"-t", "ecdsa", "-m", "PEM", "-N", ""})), PrivateKeyKind::kPlain);
  EXPECT_EQ(kindOfPrivateKey(make("d", {"-t", "ecdsa", "-m", "PEM", "-N", "passphrase"})),
            PrivateKeyKind::kEncrypted);
  EXPECT_EQ(kindOfPrivateKey(make("e", {"-t", "ecdsa", "-m", "PKCS8", "-N", ""})), PrivateKeyKind::kPlain);
  EXPECT_EQ(kindOfPrivateKey(make("f", {"-t", "ecdsa", "-m", "PKCS8", "-N", "passphrase"})),
            PrivateKeyKind::kEncrypted);
  EXPECT_EQ(kindOfPrivateKey(iFolder / "a.pub"), PrivateKeyKind::kNotAKey);
}

TEST_F(PrivateKeyFiles, ThatAreNoneAreToldApart) {
  writeFile(iFolder / "short", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n");
  writeFile(iFolder / "garbage", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n");
  writeFile(iFolder / "empty", "");
  EXPECT_EQ(kindOfPrivateKey(iFolder / "short"), PrivateKeyKind::kNotAKey);
  EXPECT_EQ(kindOfPrivateKey(iFolder / "garbage"), PrivateKeyKind::kNotAKey);
  EXPECT_EQ(kindOfPrivateKey(iFolder / "empty"), PrivateKeyKind::kNotAKey);
  EXPECT_EQ(kindOfPrivateKey(iFolder / "missing"), PrivateKeyKind::kUnreadable);
  EXPECT_EQ(kindOfPrivateKey(iFolder.path()), PrivateKeyKind::kUnreadable);
}

// An agent that answers every question with the same bytes.
class FakeAgent {
 public:
  explicit FakeAgent(std::string answer) : iListener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path().c_str());
    EXPECT_EQ(bind(iListener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(iListener.get(), 1), 0);
    iThread = std::thread([this, answer = std::move(answer)] {
      const UniqueFd visitor(accept(iListener.get(), nullptr, nullptr));
      char question[5];
      EXPECT_EQ(recv(visitor.get(), question, sizeof(question), MSG_WAITALL), 5);
      send(visitor.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      char end = 0;
      EXPECT_LE(read(visitor.get(), &end, 1), 0);  // until the asker has gone, who may not have read all
    });
  }
  ~FakeAgent() { iThread.join(); }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  std::string path() const { return iFolder / "agent"; }

 private:
  TemporaryFolder iFolder;
  UniqueFd iListener;
  std::thread iThread;
};

struct AgentAnswer {
  std::string bytes;
  bool hasKeys;
};

class Agents : public testing::TestWithParam<AgentAnswer> {};

TEST_P(Agents, AreAskedForTheirKeys) {
  const FakeAgent agent(GetParam().bytes);
  EXPECT_EQ(agentHasKeys(agent.path(), std::chrono::milliseconds(GetParam().bytes.size() < 9 ? 50 : 10000)),
            GetParam().hasKeys);
}

INSTANTIATE_TEST_SUITE_P(Table, Agents,
                         testing::Values(AgentAnswer{std::string("\0\0\0\x05\x0c\0\0\0\x02", 9), true},
                                         AgentAnswer{std::string("\0\0\0\x05\x0c\0\0\0\0", 9), false},
                                         AgentAnswer{std::string("\0\0\0\x01\x05\0\0\0\x01", 9), false},
                                         AgentAnswer{std::string("\0\0\0", 3), false},
                                         AgentAnswer{"", false}));

TEST(Agent, ThatIsNotThereHasNoKeys) {
  EXPECT_FALSE(agentHasKeys("", std::chrono::seconds(1)));
  EXPECT_FALSE(agentHasKeys("/no/such/agent", std::chrono::seconds(1)));
  EXPECT_FALSE(agentHasKeys(std::string(200, 'x'), std::chrono::seconds(1)));
}

class LoginSecretsTest : public testing::Test {
 protected:
  void SetUp() override {
    iCredentials.setAddress("nas");
    iCredentials.setUsername("anna");
    ASSERT_EQ(mkdir((iHome / ".ssh").c_str(), 0700), 0);
  }
  bool gather(TerminalPrompt* prompt) {
    return gatherLoginSecrets(iOptions, {iHome.path(), "", iConfiguredIdentity}, {prompt, iOutput, iSaved},
                              &iCredentials, &iFailure);
  }
  void addDefaultKey() {
    writeFile(iHome / ".ssh/id_rsa",
              "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  }

  TemporaryFolder iHome;
  std::string iConfiguredIdentity;
  const Interruption iInterruption;
  LoginOptions iOptions;
  Output iOutput;
  const Keyring iKeyring{"/no/such/program", iInterruption, iOutput};
  SavedSecrets iSaved{iKeyring, iOutput, false};
  KCCredentials iCredentials;
  Failure iFailure;
};

TEST_F(LoginSecretsTest, AskForAPasswordWhenThereIsNothingElse) {
  Typist typist("Password of “anna@nas”: ", "hunter2\n");
  TerminalPrompt prompt(typist.terminal(), iInterruption);
  EXPECT_TRUE(gather(&prompt));
  EXPECT_EQ(iCredentials.password(), "hunter2");
}

TEST_F(LoginSecretsTest, AskNothingWhenThereIsAKey) {
  addDefaultKey();
  TerminalPrompt prompt(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)),
                        iInterruption);  // any question would fail
  EXPECT_TRUE(gather(&prompt)) << iFailure.text();
  EXPECT_EQ(iCredentials.password(), std::nullopt);
}

TEST_F(LoginSecretsTest, AskNothingWhenTheConfigurationNamesAKey) {
  addDefaultKey();
  ASSERT_EQ(rename((iHome / ".ssh/id_rsa").c_str(), (iHome / "work").c_str()), 0);
  iConfiguredIdentity = iHome / "work";
  TerminalPrompt prompt(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)), iInterruption);
  EXPECT_TRUE(gather(&prompt)) << iFailure.text();
}

TEST_F(LoginSecretsTest, AskAllTheSameWhenToldTo) {
  addDefaultKey();
  iOptions.askPassword = true;
  Typist typist("Password of", "hunter2\n");
  TerminalPrompt prompt(typist.terminal(), iInterruption);
  EXPECT_TRUE(gather(&prompt));
  EXPECT_EQ(iCredentials.password(), "hunter2");
}

TEST_F(LoginSecretsTest, AskNothingWhenTheURLHadThePassword) {
  iCredentials.setPassword("given");
  TerminalPrompt prompt(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)), iInterruption);
  EXPECT_TRUE(gather(&prompt));
  EXPECT_EQ(iCredentials.password(), "given");
}

TEST_F(LoginSecretsTest, GoWithoutWhereNobodyCanBeAsked) { EXPECT_TRUE(gather(nullptr)); }

TEST_F(LoginSecretsTest, RefuseToAskWithoutATerminal) {
  iOptions.askPassword = true;
  EXPECT_FALSE(gather(nullptr));
  EXPECT_EQ(iFailure.code, kExitUsage);
}

TEST_F(LoginSecretsTest, TakeThePasswordFromAFile) {
  writeFile(iHome / "pw", "from file\n");
  iOptions.passwordFile = iHome / "pw";
  EXPECT_TRUE(gather(nullptr));
  EXPECT_EQ(iCredentials.password(), "from file");
}

TEST_F(LoginSecretsTest, NameTheKeyByItsWholePath) {
  addDefaultKey();
  iOptions.identity = "~/.ssh/id_rsa";
  EXPECT_TRUE(gather(nullptr)) << iFailure.text();
  EXPECT_EQ(iCredentials.option("identityFile"), iHome / ".ssh/id_rsa");
}

TEST_F(LoginSecretsTest, AskForThePassphraseOfALockedKey) {
  writeFile(iHome / "key",
            "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
  iOptions.identity = iHome / "key";
  Typist typist("Passphrase of", "open\n");
  TerminalPrompt prompt(typist.terminal(), iInterruption);
  EXPECT_TRUE(gather(&prompt));
  EXPECT_EQ(iCredentials.option("passphrase"), "open");
  EXPECT_EQ(iCredentials.password(), std::nullopt);
}

TEST_F(LoginSecretsTest, RefuseAPublicKey) {
  writeFile(iHome / "key.pub", "ssh-ed25519 AAAA anna\n");
  iOptions.identity = iHome / "key.pub";
  EXPECT_FALSE(gather(nullptr));
  EXPECT_EQ(iFailure.code, kExitUsage);
  EXPECT_THAT(iFailure.text(), HasSubstr("private key"));
}

}  // namespace
}  // namespace ombra
