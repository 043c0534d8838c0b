// Passwords in the desktop's keyring: the real program that speaks to it, with a keyring of the tests' own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "frontend/Keyring.h"
#include "frontend/SavedSecrets.h"
#include "frontend/SessionBus.h"
#include "remote/KCTypes.h"
#include "tests/frontend/CommandRunner.h"
#include "tests/frontend/FakeKeyring.h"
#include "tests/frontend/Surroundings.h"

namespace ombra {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Not;

// The words that a password of anna@nas.test over WebDAV is kept under.
std::map<std::string, std::string> wordsOfAnna() {
  return {
      {"kind", "password"}, {"protocol", "dav"}, {"server", "nas.test"}, {"port", "80"}, {"user", "anna"}};
}

FakeKeyring::Secret secretOfAnna(const std::string& value) { return {wordsOfAnna(), "Ombra", value}; }

class KeyringTest : public testing::Test {
 protected:
  KeyringItem item() const {
    const auto words = wordsOfAnna();
    return {words.begin(), words.end()};
  }
  Keyring keyring(KeyringLimits limits = {}) const {
    return {Installation::shared().keyring(), iInterruption, iOutput, limits};
  }

  const DesktopBus iBus;
  const ScopedEnvironment iVariable{"DBUS_SESSION_BUS_ADDRESS", iBus.address().c_str()};
  const Interruption iInterruption;
  const Output iOutput{};
};

TEST_F(KeyringTest, GivesBackWhatWasStored) {
  const FakeKeyring fake(iBus);
  const std::string secret = "geheim\n \xC3\xBC\"$(x)";
  EXPECT_EQ(keyring().store(item(), "Ombra: anna", secret).answer, Keyring::Answer::kDone);
  const auto found = keyring().find(item());
  EXPECT_EQ(found.answer, Keyring::Answer::kDone) << found.why;
  EXPECT_EQ(found.text, secret);
  ASSERT_EQ(fake.secrets().size(), 1U);
  EXPECT_EQ(fake.secrets().front().label, "Ombra: anna");
}

TEST_F(KeyringTest, StoringAgainReplaces) {
  const FakeKeyring fake(iBus);
  keyring().store(item(), "a", "old");
  keyring().store(item(), "a", "new");
  EXPECT_THAT(fake.secrets(), ElementsAre(Field(&FakeKeyring::Secret::value, "new")));
}

TEST_F(KeyringTest, FindsNothingForAnotherUserServerPortOrProtocol) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("geheim"));
  for (const size_t changed : {0U, 1U, 2U, 3U, 4U}) {
    KeyringItem other = item();
    other[changed].second += "2";
    const auto reply = keyring().find(other);
    EXPECT_EQ(reply.answer, Keyring::Answer::kNothingFound) << other[changed].first;
    EXPECT_EQ(reply.text, "");
  }
}

TEST_F(KeyringTest, RemovesAllThatMatches) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("geheim"));
  auto other = secretOfAnna("phrase");
  other.attributes["kind"] = "passphrase";
  fake.add(other);
  other.attributes["server"] = "other.test";
  fake.add(other);
  EXPECT_EQ(keyring().remove({{"server", "nas.test"}}).count, 2);
  EXPECT_EQ(fake.secrets().size(), 1U);
  EXPECT_EQ(keyring().remove({{"server", "nas.test"}}).answer, Keyring::Answer::kNothingFound);
}

TEST_F(KeyringTest, ThatIsLockedIsUnlockedByAPerson) {
  FakeKeyring fake(iBus, {.locked = true});
  fake.add(secretOfAnna("geheim"));
  EXPECT_EQ(keyring().check().answer, Keyring::Answer::kLocked);
  EXPECT_EQ(keyring().find(item()).text, "geheim");
  EXPECT_EQ(keyring().check().answer, Keyring::Answer::kDone);
}

TEST_F(KeyringTest, ThatStaysLockedGivesAndTakesNothing) {
  FakeKeyring fake(iBus, {.locked = true, .refuses = true});
  fake.add(secretOfAnna("geheim"));
  EXPECT_EQ(keyring().find(item()).answer, Keyring::Answer::kLocked);
  EXPECT_EQ(keyring().store({{"user", "x"}}, "x", "y").answer, Keyring::Answer::kLocked);
  EXPECT_EQ(keyring().remove(item()).answer, Keyring::Answer::kLocked);
  EXPECT_EQ(fake.secrets().size(), 1U);
  EXPECT_EQ(fake.handedOut(), 0);
}

TEST_F(KeyringTest, WithoutAServiceIsAbsent) {
  EXPECT_EQ(keyring().find(item()).answer, Keyring::Answer::kAbsent);
  EXPECT_EQ(keyring().store(item(), "a", "b").answer, Keyring::Answer::kAbsent);
}

TEST_F(KeyringTest, WithoutASessionBusOrProgramIsAbsent) {
  EXPECT_EQ(Keyring("/no/such/program", iInterruption, iOutput).find(item()).answer,
            Keyring::Answer::kAbsent);
  const ScopedEnvironment nowhere("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const auto reply = keyring().find(item());
  EXPECT_EQ(reply.answer, Keyring::Answer::kAbsent);
  EXPECT_THAT(reply.why, HasSubstr("session bus"));
}

// The bus that the command starts for itself where there is no desktop.
TEST_F(KeyringTest, IsNotLookedForOnThePrivateBus) {
  const ScopedEnvironment nowhere("DBUS_SESSION_BUS_ADDRESS", nullptr);
  Failure failure;
  ASSERT_TRUE(SessionBus::ensure(&failure)) << failure.text();
  EXPECT_EQ(keyring().find(item()).answer, Keyring::Answer::kAbsent);
}

TEST_F(KeyringTest, ThatDoesNotAnswerIsNotWaitedFor) {
  const FakeKeyring fake(iBus, {.silent = true});
  const auto reply =
      keyring({.service = std::chrono::milliseconds(50), .person = std::chrono::seconds(20)}).find(item());
  EXPECT_EQ(reply.answer, Keyring::Answer::kFailed);
  EXPECT_THAT(reply.why, HasSubstr("does not answer"));
}

TEST_F(KeyringTest, ThatNobodyUnlocksIsGivenUp) {
  const FakeKeyring fake(iBus, {.silent = true});
  const auto reply =
      keyring({.service = std::chrono::seconds(20), .person = std::chrono::milliseconds(50)}).find(item());
  EXPECT_EQ(reply.answer, Keyring::Answer::kLocked);
}

// The command itself, mounting from a server that the fake helper plays.
class KeyringCommand : public testing::Test {
 protected:
  void TearDown() override { endHelpersOn(iBus.address()); }
  std::vector<std::string> environment(const std::string& behaviour) const {
    // A proxy that nobody asks stands for the way to servers that are not there.
    return {"FAKE_HELPER=" + behaviour, "FAKE_HELPER_FOLDER=" + iFolder.path(), iBus.variable(),
            "http_proxy=http://127.0.0.1:1"};
  }
  CommandResult run(const std::vector<std::string>& arguments, const std::string& behaviour = "mount") const {
    return runCommand(arguments, environment(behaviour));
  }
  std::unique_ptr<RunningCommand> runAtTerminal(const std::vector<std::string>& arguments,
                                                const std::string& behaviour = "mount") const {
    return std::make_unique<RunningCommand>(arguments, RunningCommand::Input::kTerminal,
                                            environment(behaviour));
  }
  std::string passwordFile(const std::string& content) const {
    writeFile(iFolder / "pw", content + "\n");
    return iFolder / "pw";
  }
  std::shared_ptr<KCCredentials> given() const {
    const std::string bytes = readFile(iFolder / "credentials.bin");
    std::string reason;
    return KCCredentials::credentialsWithArchivedData(NSData(bytes.begin(), bytes.end()), &reason);
  }

  TemporaryFolder iFolder;
  const DesktopBus iBus;
  const std::string iURL = "dav://anna@nas.test/photos";
};

TEST_F(KeyringCommand, SavesThePasswordOnceTheServerHasTakenIt) {
  const FakeKeyring fake(iBus);
  ASSERT_EQ(
      run({"mount", iURL, "--save", "--password-file", passwordFile("wrong")}, "login-refused").exitCode, 4);
  EXPECT_TRUE(fake.secrets().empty());
  const auto result = run({"mount", iURL, "--save", "--password-file", passwordFile("right")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto secrets = fake.secrets();
  ASSERT_EQ(secrets.size(), 1U);
  auto words = wordsOfAnna();
  words["xdg:schema"] = "org.ombrafs.Password";
  EXPECT_EQ(secrets.front().attributes, words);
  EXPECT_EQ(secrets.front().value, "right");
  EXPECT_THAT(secrets.front().label, AllOf(HasSubstr("anna@nas.test"), Not(HasSubstr("right"))));
}

TEST_F(KeyringCommand, SavesNothingUnlessAskedTo) {
  const FakeKeyring fake(iBus);
  ASSERT_EQ(run({"mount", iURL, "--password-file", passwordFile("right")}).exitCode, 0);
  EXPECT_TRUE(fake.secrets().empty());
}

TEST_F(KeyringCommand, FindsThePasswordWithoutAsking) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("right"));
  const auto result = run({"mount", "dav://anna@NAS.test:80/elsewhere"}, "login-refused");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(given()->password(), "right");
  EXPECT_THAT(result.err, Not(HasSubstr("keyring")));
}

TEST_F(KeyringCommand, AskPasswordAndAPasswordFileLeaveTheKeyringAlone) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("kept"));
  ASSERT_EQ(run({"mount", iURL, "--password-file", passwordFile("filed")}).exitCode, 0);
  EXPECT_EQ(given()->password(), "filed");
  auto command = runAtTerminal({"mount", iURL, "--ask-password"});
  ASSERT_TRUE(command->waitForTerminal("Password of"));
  command->type("typed\n");
  EXPECT_EQ(command->finish().exitCode, 0);
  EXPECT_EQ(given()->password(), "typed");
  EXPECT_EQ(fake.handedOut(), 0);
}

TEST_F(KeyringCommand, ARefusedPasswordIsNotUsedTwice) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("outdated"));
  const auto result = run({"mount", iURL}, "login-refused");
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_THAT(result.err, HasSubstr("The password in the keyring was refused, and is removed there."));
  EXPECT_TRUE(fake.secrets().empty());
}

TEST_F(KeyringCommand, ARefusedPasswordIsAskedForAndReplaced) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("outdated"));
  auto command = runAtTerminal({"mount", iURL}, "login-refused");
  ASSERT_TRUE(command->waitForTerminal("Password of"));
  command->type("mistyped\n");
  ASSERT_TRUE(command->waitForTerminal("Password of", 2)) << "as often as without a keyring";
  command->type("right\n");
  const auto result = command->finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(fake.secrets(), ElementsAre(Field(&FakeKeyring::Secret::value, "right")));
}

TEST_F(KeyringCommand, WithoutAKeyringSaysSoAndGoesOnAsking) {
  auto command = runAtTerminal({"mount", iURL, "--save"});
  ASSERT_TRUE(command->waitForTerminal("Password of"));
  command->type("right\n");
  const auto result = command->finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.err, HasSubstr("There is no keyring here, so nothing is saved."));
  EXPECT_THAT(run({"mount", iURL}).err, Not(HasSubstr("keyring"))) << "who does not save need not hear of it";
}

TEST_F(KeyringCommand, WithALockedKeyringSaysSoAndGoesOnAsking) {
  FakeKeyring fake(iBus, {.locked = true, .refuses = true});
  fake.add(secretOfAnna("right"));
  auto command = runAtTerminal({"mount", iURL});
  ASSERT_TRUE(command->waitForTerminal("Password of"));
  command->type("typed\n");
  const auto result = command->finish();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.err, HasSubstr("The keyring cannot be used. It is locked"));
}

TEST_F(KeyringCommand, AnonymousLoginsHaveNothingToSave) {
  const FakeKeyring fake(iBus);
  const auto result = run({"mount", "ftp://127.0.0.1", "--save"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.err, HasSubstr("No password was given, so none is saved."));
  EXPECT_TRUE(fake.secrets().empty());
}

TEST_F(KeyringCommand, KeepsTheSecretOfAnS3KeyPerEndpoint) {
  const FakeKeyring fake(iBus);
  const std::vector<std::string> words = {"mount", "s3://KEY@photos", "--endpoint", "http://127.0.0.1:9000"};
  auto saving = words;
  saving.insert(saving.end(), {"--save", "--password-file", passwordFile("s3cret")});
  ASSERT_EQ(run(saving).exitCode, 0);
  ASSERT_EQ(run(words).exitCode, 0);
  EXPECT_EQ(given()->password(), "s3cret");
  EXPECT_EQ(run({"mount", "s3://KEY@photos", "--endpoint", "http://127.0.0.1:9001"}).exitCode, 4);
  EXPECT_EQ(run({"forget", "s3://KEY@"}).exitCode, 0);
  EXPECT_TRUE(fake.secrets().empty());
}

TEST_F(KeyringCommand, KeepsThePassphraseOfAKey) {
  const std::string folder = Surroundings::folder() + "/home/.ssh";
  mkdir(folder.c_str(), 0700);
  writeFile(folder + "/known_hosts",
            "nas.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n");
  writeFile(
      iFolder / "key",
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  const FakeKeyring fake(iBus);
  const std::vector<std::string> words = {"mount", "sftp://anna@nas.test", "--identity", iFolder / "key"};
  auto saving = words;
  saving.emplace_back("--save");
  auto command = runAtTerminal(saving);
  ASSERT_TRUE(command->waitForTerminal("Passphrase of"));
  command->type("open sesame\n");
  ASSERT_EQ(command->finish().exitCode, 0);
  ASSERT_EQ(fake.secrets().size(), 1U);
  EXPECT_EQ(fake.secrets().front().attributes.at("file"), iFolder / "key");
  const auto result = run(words);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(given()->option("passphrase"), "open sesame");
}

TEST_F(KeyringCommand, ForgetRemovesTheOnesOfAServerOrOfAUser) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("one"));
  auto berta = secretOfAnna("two");
  berta.attributes["user"] = "berta";
  fake.add(berta);
  EXPECT_EQ(run({"forget", "dav://berta@nas.test/any/path"}).exitCode, 0);
  EXPECT_THAT(fake.secrets(), ElementsAre(Field(&FakeKeyring::Secret::value, "one")));
  EXPECT_EQ(run({"forget", "davs://nas.test"}).exitCode, 3) << "another scheme is another server";
  const auto result = run({"forget", "http://nas.test", "--json"});
  EXPECT_EQ(nlohmann::json::parse(result.out)["forgotten"], 1);
  EXPECT_TRUE(fake.secrets().empty());
}

TEST_F(KeyringCommand, ForgetAllRemovesThemAll) {
  FakeKeyring fake(iBus);
  fake.add(secretOfAnna("one"));
  fake.add({{{"kind", "password"}, {"server", "x"}}, "Ombra", "two"});
  EXPECT_EQ(run({"forget", "--all"}).exitCode, 0);
  EXPECT_TRUE(fake.secrets().empty());
}

TEST_F(KeyringCommand, ForgetTellsWhatItCannotDo) {
  EXPECT_EQ(run({"forget"}).exitCode, 2);
  EXPECT_EQ(run({"forget", "--all", "sftp://nas"}).exitCode, 2);
  EXPECT_EQ(run({"forget", "file:///etc"}).exitCode, 2);
  EXPECT_EQ(run({"forget", "s3://photos"}).exitCode, 2);
  const auto absent = run({"forget", "--all"});
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_THAT(absent.err, HasSubstr("There is no keyring here."));
}

TEST_F(KeyringCommand, ASecretStandsInNoArgumentsAndNoOutput) {
  const FakeKeyring fake(iBus);
  const auto result = run({"mount", iURL, "--save", "--password-file", passwordFile("hunter2"), "--json"});
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("hunter2")));
  ASSERT_EQ(fake.secrets().size(), 1U);
  // A program in place of the real one writes down what it was started with.
  const std::string program = iFolder / "spy";
  writeFile(program, "#!/bin/sh\necho \"$@\" >'" + (iFolder / "spied") + "'\n", 0700);
  const ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", iBus.address().c_str());
  const Interruption interruption;
  Keyring(program, interruption, Output()).store({{"user", "anna"}}, "label", "hunter2");
  EXPECT_EQ(readFile(iFolder / "spied"), "10000 store label user=anna\n");
}

}  // namespace
}  // namespace ombra
