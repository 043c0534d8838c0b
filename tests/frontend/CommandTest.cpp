// The command as a whole, with a helper that mounts nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "frontend/Deadline.h"
#include "frontend/HelperBus.h"
#include "frontend/ProcessDescriptor.h"
#include "frontend/SessionBus.h"
#include "frontend/UndeliveredFiles.h"
#include "frontend/UnmountVolume.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSNotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "remote/KCCredentials.h"
#include "remote/KCTypes.h"
#include "remote/sftp/SSHConfiguration.h"
#include "tests/frontend/CommandRunner.h"
#include "tests/frontend/Surroundings.h"

namespace ombra {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Runs the command against the fake helper and looks at what that was given.
class Command : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& address : SessionBus::answeringAddresses()) endHelpersOn(address);
  }

  std::vector<std::string> environment(const std::string& behaviour) const {
    return {"FAKE_HELPER=" + behaviour, "FAKE_HELPER_FOLDER=" + iFolder.path()};
  }
  CommandResult run(const std::vector<std::string>& arguments, const std::string& behaviour = "mount") const {
    return runCommand(arguments, environment(behaviour));
  }
  CommandResult mountFolder(const std::string& behaviour = "mount", const std::string& name = "Disk") const {
    return run({"mount", "file://" + iFolder.path(), "--name", name, "--json"}, behaviour);
  }
  std::string helperArgument(const std::string& prefix) const {
    const std::string lines = "\n" + readFile(iFolder / "arguments.txt");
    const size_t start = lines.find("\n" + prefix);
    if (start == std::string::npos) return "(absent)";
    const size_t end = lines.find('\n', start + 1);
    return lines.substr(start + 1 + prefix.size(), end - start - 1 - prefix.size());
  }
  std::shared_ptr<KCCredentials> credentials() const {
    const std::string bytes = readFile(iFolder / "credentials.bin");
    std::string reason;
    return KCCredentials::credentialsWithArchivedData(NSData(bytes.begin(), bytes.end()), &reason);
  }
  // Where the fake helper claims to have mounted.
  static std::string volume(const std::string& name) {
    return Surroundings::folder() + "/volumes/fake-" + name;
  }
  // Makes the fake server known, so that no connection is made to it.
  static void knowServer() {
    const std::string folder = Surroundings::folder() + "/home/.ssh";
    mkdir(folder.c_str(), 0700);
    writeFile(folder + "/known_hosts",
              "nas.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n");
  }

  TemporaryFolder iFolder;
};

TEST_F(Command, MountsAFolderAndPrintsItsPathAlone) {
  const auto result = run({"mount", "file://" + iFolder.path(), "--name", "Disk"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, volume("Disk") + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(Command, MountTellsAllAsOneJSONObject) {
  const auto result = mountFolder();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const json object = json::parse(result.out);
  EXPECT_EQ(object["mountPath"], volume("Disk"));
  EXPECT_EQ(object["openPath"], volume("Disk"));
  EXPECT_EQ(object["volumeName"], "Disk");
  EXPECT_EQ(object["alreadyMounted"], false);
  EXPECT_EQ(object["registeredName"], helperArgument("--uuid="));
  EXPECT_EQ(kill(object["pid"].get<pid_t>(), 0), 0) << "the helper goes on";
}

TEST_F(Command, MountHandsTheHelperItsArgumentsAndCredentials) {
  writeFile(iFolder / "icon.png", "");
  const auto result = run({"mount", "file://" + iFolder.path() + "/", "--name", "My Disk", "--icon",
                           iFolder / "icon.png", "--passthrough", "team"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(helperArgument("--name="), "My Disk");
  EXPECT_EQ(helperArgument("--icon="), iFolder / "icon.png");
  EXPECT_EQ(helperArgument("--passthrough="), "team");
  const auto given = credentials();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->protocol(), kProtocolFile);
  EXPECT_EQ(given->initialPath(), iFolder.path());
  EXPECT_EQ(given->address(), "localhost");
}

TEST_F(Command, MountLeavesNoSocketBehind) {
  for (const char* behaviour : {"mount", "dies", "no-fuse"}) {
    mountFolder(behaviour);
    const std::string socket = helperArgument("--sock=");
    EXPECT_LT(socket.size(), 104U);
    EXPECT_FALSE(std::filesystem::exists(socket)) << behaviour;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path())) << behaviour;
  }
}

TEST_F(Command, EachMountHasARegistrationNameOfItsOwn) {
  mountFolder("plain-failure");
  const std::string first = helperArgument("--uuid=");
  mountFolder("plain-failure");
  EXPECT_NE(helperArgument("--uuid="), first);
  EXPECT_EQ(first.size(), 36U);
}

struct FailureCase {
  const char* behaviour;
  int exitCode;
  const char* says;
};

class FailingMount : public Command, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailingMount, SaysWhyAndEndsWithItsCode) {
  const auto result = mountFolder(GetParam().behaviour);
  EXPECT_EQ(result.exitCode, GetParam().exitCode);
  EXPECT_THAT(result.err, HasSubstr(GetParam().says));
  const json object = json::parse(result.out);
  EXPECT_EQ(object["error"]["code"], GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(Table, FailingMount,
                         testing::Values(FailureCase{"login-refused", 4, "was refused"},
                                         FailureCase{"untrusted", 5, "another key"},
                                         FailureCase{"no-fuse", 6, "/dev/fuse"},
                                         FailureCase{"plain-failure", 1, "ombra logs Disk"},
                                         FailureCase{"dies", 1, "out of luck today"}));

// Its helper shows the folder above one that it cannot enter.
TEST_F(Command, MountOfAFolderThatTheServerLacksFailsAndLeavesNoVolume) {
  writeFile(iFolder / "status.json",
            json{{"startFolderError", {{"code", kQuarnKitNoSuchItem}, {"text", "gone: status 2"}}}}.dump());
  const auto result = mountFolder();
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_THAT(result.err, HasSubstr("does not exist"));
  EXPECT_THAT(result.err, HasSubstr("status 2"));
  EXPECT_THAT(json::parse(run({"list", "--json"}).out)["volumes"], testing::IsEmpty());
}

TEST_F(Command, MountOfAFileShowsItsFolder) {
  writeFile(iFolder / "status.json",
            json{{"startFolderError", {{"code", kQuarnKitNotAFolder}, {"text", "a file"}}}}.dump());
  EXPECT_EQ(mountFolder().exitCode, 0);
}

// Two helpers that start together may choose the same name.
TEST_F(Command, MountWithoutANameTriesAgainWhenAnotherVolumeTookTheName) {
  knowServer();
  writeFile(iFolder / "pw", "secret\n");
  const auto result =
      run({"mount", "sftp://anna@nas.test", "--password-file", iFolder / "pw", "--json"}, "taken-once");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(std::filesystem::exists(iFolder / "taken"));
}

TEST_F(Command, MountWithANameSaysThatItIsTaken) {
  const auto result = run({"mount", "file://" + iFolder.path(), "--name", "Disk"}, "taken-once");
  EXPECT_EQ(result.exitCode, 6);
  EXPECT_THAT(result.err, HasSubstr("in use"));
}

TEST_F(Command, MountOfAnIdentifierThatIsMountedAlreadySaysWhichVolumeItIs) {
  writeFile(iFolder / "status.json", R"({"passthrough": "team"})");
  ASSERT_EQ(mountFolder().exitCode, 0);
  const auto result =
      run({"mount", "file://" + iFolder.path(), "--passthrough", "team", "--json"}, "already");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const json object = json::parse(result.out);
  EXPECT_EQ(object["alreadyMounted"], true);
  EXPECT_EQ(object["volumeName"], "Disk");
  EXPECT_EQ(object["mountPath"], volume("Disk"));
}

TEST_F(Command, MountOfAnIdentifierThatIsBeingMountedWaitsForTheVolume) {
  writeFile(iFolder / "status.json", R"({"passthrough": "team", "mountPath": ""})");
  ASSERT_EQ(mountFolder().exitCode, 0);
  // Whoever has the lock lives.
  const std::string lock = NSFileManager::kc_confstr(kDarwinUserTempDir) + "/OmbraFS.team.pid";
  const int32_t owner = getpid();
  writeFile(lock, std::string_view(reinterpret_cast<const char*>(&owner), sizeof owner));
  ASSERT_EQ(mkfifo((iFolder / "started").c_str(), 0600), 0);
  RunningCommand command({"mount", "file://" + iFolder.path(), "--passthrough", "team"},
                         RunningCommand::Input::kNone, environment("already"));
  ASSERT_EQ(readFile(iFolder / "started"), "yes");
  // Replaced at once: the helper is being asked.
  writeFile(iFolder / "status.new", R"({"passthrough": "team"})");
  std::filesystem::rename(iFolder / "status.new", iFolder / "status.json");
  EXPECT_TRUE(command.waitForOutput(volume("Disk")));
  EXPECT_EQ(command.finish().exitCode, 0);
  std::filesystem::remove(lock);
}

TEST_F(Command, MountOfAnIdentifierWhoseOwnerHasGoneIsAFailure) {
  const auto result = run({"mount", "file://" + iFolder.path(), "--passthrough", "team"}, "already");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("no volume of the identifier “team”"));
  EXPECT_THAT(result.err, HasSubstr("Try again"));
}

TEST_F(Command, MountThatIsInterruptedTakesTheHelperAndTheSocketAway) {
  ASSERT_EQ(mkfifo((iFolder / "started").c_str(), 0600), 0);
  RunningCommand command({"mount", "file://" + iFolder.path()}, RunningCommand::Input::kNone,
                         environment("silent"));
  ASSERT_EQ(readFile(iFolder / "started"), "yes");
  kill(command.pid(), SIGINT);
  const auto result = command.finish();
  EXPECT_EQ(result.exitCode, 130);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("nothing is mounted"));
  EXPECT_FALSE(std::filesystem::exists(helperArgument("--sock=")));
}

TEST_F(Command, MountInTheForegroundStaysUntilTheVolumeIsUnmounted) {
  RunningCommand command({"mount", "file://" + iFolder.path(), "--name", "Disk", "--foreground"},
                         RunningCommand::Input::kNone, environment("mount"));
  ASSERT_TRUE(command.waitForOutput(volume("Disk")));
  EXPECT_EQ(run({"unmount", "Disk"}).exitCode, 0);
  EXPECT_EQ(command.finish().exitCode, 0);
}

TEST_F(Command, MountInTheForegroundUnmountsOnCtrlC) {
  RunningCommand command({"mount", "file://" + iFolder.path(), "--name", "Disk", "--foreground"},
                         RunningCommand::Input::kNone, environment("mount"));
  ASSERT_TRUE(command.waitForOutput(volume("Disk")));
  kill(command.pid(), SIGINT);
  EXPECT_EQ(command.finish().exitCode, 0);
  EXPECT_EQ(json::parse(run({"list", "--json"}).out)["volumes"].size(), 0U);
}

TEST_F(Command, MountTakesThePasswordOfTheURLAndTakesItOutOfTheProcessList) {
  knowServer();
  RunningCommand command({"mount", "sftp://anna:hunter2@nas.test/srv", "--foreground", "--name", "Disk"},
                         RunningCommand::Input::kNone, environment("mount"));
  ASSERT_TRUE(command.waitForOutput(volume("Disk")));
  const std::string shown = readFile("/proc/" + std::to_string(command.pid()) + "/cmdline");
  EXPECT_THAT(shown, HasSubstr("anna:xxxxxxx@nas.test"));
  EXPECT_THAT(shown, Not(HasSubstr("hunter2")));
  EXPECT_THAT(readFile(iFolder / "arguments.txt"), Not(HasSubstr("hunter2")));
  const auto given = credentials();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->password(), "hunter2");
  kill(command.pid(), SIGINT);
  const auto result = command.finish();
  EXPECT_THAT(result.err, HasSubstr("process list"));
  EXPECT_THAT(result.err, Not(HasSubstr("hunter2")));
}

TEST_F(Command, MountHandsOverTheFingerprintsOfAKnownServer) {
  knowServer();
  writeFile(iFolder / "pw", "secret\n");
  const auto result =
      run({"mount", "sftp://anna@nas.test:22/~/srv", "--password-file", iFolder / "pw", "--name", "Disk"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto given = credentials();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->protocol(), kProtocolSFTP);
  EXPECT_EQ(given->address(), "nas.test");
  EXPECT_EQ(given->username(), "anna");
  EXPECT_EQ(given->initialPath(), "~/srv");
  EXPECT_EQ(given->password(), "secret");
  EXPECT_THAT(given->option("fingerprint").value_or(""), testing::StartsWith("SHA256:"));
}

TEST_F(Command, MountTakesTheUserFromTheConfiguration) {
  knowServer();
  writeFile(Surroundings::folder() + "/home/.ssh/config",
            "Host nas.test\n  User berta\n  IdentityFile ~/work\n");
  writeFile(iFolder / "pw", "secret\n");
  run({"mount", "sftp://nas.test", "--password-file", iFolder / "pw"});
  ASSERT_TRUE(credentials());
  EXPECT_EQ(credentials()->username(), "berta");
  run({"mount", "sftp://anna@nas.test", "--password-file", iFolder / "pw"});
  EXPECT_EQ(credentials()->username(), "anna") << "what the URL says wins";
  const SSHConfiguration read = readSSHConfiguration({"nas.test", 0, ""});
  EXPECT_EQ(read.username, "berta");
  EXPECT_EQ(read.identityFile, Surroundings::folder() + "/home/work");
  std::filesystem::remove(Surroundings::folder() + "/home/.ssh/config");
  EXPECT_EQ(readSSHConfiguration({"nas.test", 0, ""}).username, "");
  EXPECT_EQ(readSSHConfiguration({"nas.test", 0, ""}).identityFile, "");
}

TEST_F(Command, MountAsksForThePasswordAfterARefusedLoginAndTriesOnceMore) {
  knowServer();
  writeFile(iFolder / "pw", "wrong\n");
  RunningCommand command(
      {"mount", "sftp://anna@nas.test", "--password-file", iFolder / "pw", "--name", "Disk", "--json"},
      RunningCommand::Input::kTerminal, environment("login-refused"));
  ASSERT_TRUE(command.waitForTerminal("Password of")) << command.terminal();
  command.type("right\n");
  const auto result = command.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(json::parse(result.out)["mountPath"], volume("Disk"));
  EXPECT_THAT(command.terminal(), Not(HasSubstr("right")));
}

TEST_F(Command, MountTriesOnceMoreAndNotForEver) {
  knowServer();
  RunningCommand command({"mount", "sftp://anna@nas.test", "--name", "Disk"},
                         RunningCommand::Input::kTerminal, environment("login-refused"));
  ASSERT_TRUE(command.waitForTerminal("Password of"));
  command.type("wrong\n");
  ASSERT_TRUE(command.waitForTerminal("Password of", 2)) << command.terminal();
  command.type("wrong again\n");
  EXPECT_EQ(command.finish().exitCode, 4);
}

TEST_F(Command, MountThatIsInterruptedAtThePasswordRestoresTheTerminal) {
  knowServer();
  RunningCommand command({"mount", "sftp://anna@nas.test"}, RunningCommand::Input::kTerminal,
                         environment("mount"));
  ASSERT_TRUE(command.waitForTerminal("Password of"));
  termios state{};
  ASSERT_EQ(tcgetattr(command.terminalFd(), &state), 0);
  EXPECT_EQ(state.c_lflag & ECHO, 0U);
  command.type("\x03");  // Ctrl-C
  EXPECT_EQ(command.finish().exitCode, 130);
  EXPECT_FALSE(std::filesystem::exists(iFolder / "arguments.txt")) << "no helper was started";
}

struct UsageCase {
  std::vector<std::string> arguments;
  int exitCode;
  const char* says;
};

class Usage : public Command, public testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, IsAnsweredWithItsCode) {
  const auto result = run(GetParam().arguments);
  EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.out << result.err;
  EXPECT_THAT(result.out + result.err, HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    testing::Values(
        UsageCase{{}, 2, "ombra --help"}, UsageCase{{"dance"}, 2, "dance"},
        UsageCase{{"--version"}, 0, "ombra 0."}, UsageCase{{"--help"}, 0, "Exit codes"},
        UsageCase{{"mount", "--help"}, 0, "sftp://"}, UsageCase{{"sample", "--help"}, 0, "Example"},
        UsageCase{{"list", "--help"}, 0, "Example"}, UsageCase{{"unmount", "--help"}, 0, "Example"},
        UsageCase{{"refresh", "--help"}, 0, "Example"}, UsageCase{{"logs", "--help"}, 0, "Example"},
        UsageCase{{"defaults", "--help"}, 0, "Example"},
        UsageCase{{"defaults", "get", "--help"}, 0, "setting"}, UsageCase{{"mount"}, 2, "URL"},
        UsageCase{{"mount", "--foo"}, 2, "not expected: --foo"},
        UsageCase{{"logs", "--foo", "-x"}, 2, "not expected: --foo"},
        UsageCase{{"mount", "nas"}, 2, "scheme"},
        UsageCase{{"mount", "file:///no/such/folder"}, 3, "No such file"},
        UsageCase{{"mount", "file:///etc/passwd"}, 3, "not a folder"},
        UsageCase{{"mount", "file:///etc", "--name", ""}, 2, "name"},
        UsageCase{{"mount", "file:///etc", "--name", ".."}, 2, "name"},
        UsageCase{{"mount", "file:///etc", "--passthrough", "a/b"}, 2, "identifier"},
        UsageCase{{"mount", "file:///etc", "--icon", "/no/icon"}, 2, "No such file"},
        UsageCase{{"mount", "file:///etc", "--icon", "/etc"}, 2, "no plain file"},
        UsageCase{{"mount", "sftp://anna@nas.test", "--password-file", "/no/file"}, 2, "/no/file"},
        UsageCase{{"mount", "sftp://anna@nas.test", "--identity", "/etc/passwd"}, 2, "private key"},
        UsageCase{{"unmount"}, 2, "No volume was named"}, UsageCase{{"unmount", "--all", "x"}, 2, "Either"},
        UsageCase{{"unmount", "nothing-of-that-name"}, 3, "no volume"},
        UsageCase{{"refresh", "/etc"}, 3, "no mounted volume"}, UsageCase{{"refresh"}, 2, "PATH"},
        UsageCase{{"logs", "nothing-of-that-name"}, 3, "no log"},
        UsageCase{{"defaults"}, 2, "ombra defaults --help"},
        UsageCase{{"defaults", "get", "NoSuchKey"}, 3, "NoSuchKey"},
        UsageCase{{"defaults", "set"}, 2, "KEY"}));

TEST_F(Command, ListShowsEachVolumeOnALine) {
  ASSERT_EQ(mountFolder("mount", "One").exitCode, 0);
  ASSERT_EQ(mountFolder("mount", "Zwölf").exitCode, 0);
  EXPECT_EQ(run({"list"}).out, "One    " + volume("One") + "    sftp  anna@fake.test\n" + "Zwölf  " +
                                   volume("Zwölf") + "  sftp  anna@fake.test\n");
}

TEST_F(Command, ListTellsAllAsJSON) {
  ASSERT_EQ(mountFolder().exitCode, 0);
  const json volumes = json::parse(run({"list", "--json"}).out)["volumes"];
  ASSERT_EQ(volumes.size(), 1U);
  EXPECT_EQ(volumes[0]["volumeName"], "Disk");
  EXPECT_EQ(volumes[0]["mounted"], false) << "the kernel knows nothing of a fake";
  EXPECT_EQ(volumes[0]["registeredName"], helperArgument("--uuid="));
}

TEST_F(Command, ListOfNothingIsEmpty) {
  const auto result = run({"list"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
}

TEST_F(Command, UnmountEndsTheHelper) {
  ASSERT_EQ(mountFolder().exitCode, 0);
  const auto result = run({"unmount", volume("Disk")});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(run({"list"}).out, "");
}

TEST_F(Command, UnmountOfAllAndOfSeveralNames) {
  ASSERT_EQ(mountFolder("mount", "One").exitCode, 0);
  ASSERT_EQ(mountFolder("mount", "Two").exitCode, 0);
  EXPECT_EQ(run({"unmount", "Two", "No", "One"}).exitCode, 3) << "one of them does not exist";
  EXPECT_EQ(run({"list"}).out, "") << "the others are gone all the same";
  ASSERT_EQ(mountFolder("mount", "One").exitCode, 0);
  ASSERT_EQ(mountFolder("mount", "Two").exitCode, 0);
  const auto result = run({"unmount", "--all", "--json"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(json::parse(result.out)["unmounted"], ElementsAre(volume("One"), volume("Two")));
  EXPECT_EQ(run({"unmount", "--all"}).exitCode, 0) << "nothing left is no failure";
}

TEST_F(Command, UnmountByForceEndsAHelperThatDoesNotHeed) {
  const auto mounted = mountFolder("stays");
  ASSERT_EQ(mounted.exitCode, 0);
  const UniqueFd helper = openProcess(json::parse(mounted.out)["pid"].get<pid_t>());
  const auto volumes = currentVolumes();
  ASSERT_EQ(volumes.size(), 1U);
  // With short limits, which the command has not.
  const UnmountLimits limits{std::chrono::seconds(10), std::chrono::milliseconds(50),
                             std::chrono::seconds(10)};
  const Interruption interruption;
  Failure failure;
  const auto control = systemVolumeControl(volumes[0], interruption, {});
  EXPECT_TRUE(unmountVolume(*control, "Disk", true, limits, &failure)) << failure.text();
  pollfd ended{helper.get(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 0), 1);
}

TEST_F(Command, UnmountNamesWhatCouldNotBeStored) {
  ASSERT_EQ(mountFolder("loses").exitCode, 0);
  const auto result = run({"unmount", "Disk"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, HasSubstr("“/a b.txt” of “Disk” is not stored on the server. The disk is full."));
  EXPECT_THAT(result.err, HasSubstr("/home/kept/a b.txt"));
  EXPECT_EQ(run({"list"}).out, "");
}

TEST_F(Command, MountInTheForegroundNamesWhatCouldNotBeStored) {
  RunningCommand command({"mount", "file://" + iFolder.path(), "--name", "Disk", "--foreground"},
                         RunningCommand::Input::kNone, environment("loses"));
  ASSERT_TRUE(command.waitForOutput(volume("Disk")));
  kill(command.pid(), SIGINT);
  const auto result = command.finish();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.err, HasSubstr("/home/kept/a b.txt"));
}

TEST(UndeliveredFile, IsReadFromItsEntry) {
  const auto file = parseUndeliveredFile("/a\t/kept/a\tno space\tleft");
  EXPECT_EQ(file.path, "/a");
  EXPECT_EQ(file.copy, "/kept/a");
  EXPECT_EQ(file.reason, "no space\tleft");
  EXPECT_EQ(parseUndeliveredFile("/a\t\tx").copy, "");
  const auto odd = parseUndeliveredFile("/a\\tb\\\\t\t/kept/a\\tb\\\\t\tno space");
  EXPECT_EQ(odd.path, "/a\tb\\t");
  EXPECT_EQ(odd.copy, "/kept/a\tb\\t");
  EXPECT_EQ(odd.reason, "no space");
  EXPECT_EQ(parseUndeliveredFile("/a\\").path, "/a\\");
  EXPECT_EQ(parseUndeliveredFile("/a").path, "/a");
  EXPECT_EQ(parseUndeliveredFile("").path, "");
}

TEST_F(Command, RefreshTellsTheHelpers) {
  ASSERT_EQ(mountFolder().exitCode, 0);
  // This process listens as a helper does, on the bus that the command has started.
  setenv("DBUS_SESSION_BUS_ADDRESS", SessionBus::privateAddress().c_str(), 1);
  std::vector<NSNotification> heard;
  auto& center = NSDistributedNotificationCenter::defaultCenter();
  center.addObserver(this, "OFSInvalidateCache",
                     [&heard](const NSNotification& notification) { heard.push_back(notification); });
  const auto result = run({"refresh", volume("Disk") + "/a", volume("Disk")});
  // There may be other news before it.
  const Deadline deadline(std::chrono::seconds(20));
  while (heard.empty() && !deadline.passed()) RunLoop::mainRunLoop().runOnce(100000);
  center.removeObserver(this);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0].object, std::nullopt);
  ASSERT_TRUE(heard[0].userInfo);
  EXPECT_EQ(*heard[0].userInfo, (NSDictionary{{"paths", NSArray{volume("Disk") + "/a", volume("Disk")}}}));
}

TEST_F(Command, LogsPrintsTheNewestOfAVolume) {
  const std::string folder = Surroundings::folder() + "/state/ombrafs/OmbraFSHelperLogs";
  std::filesystem::create_directories(folder);
  writeFile(folder + "/Disk_2024-05-14-093000_Console.log", "old\n");
  writeFile(folder + "/Disk_2024-05-15-093000_Console.log", "new\n");
  writeFile(folder + "/Disk_2024-05-15-093000_Transcript.log", "said\n");
  EXPECT_EQ(run({"logs", "Disk"}).out, "new\n");
  EXPECT_EQ(run({"logs", "/Volumes/Disk", "--transcript"}).out, "said\n");
  RunningCommand follower({"logs", "Disk", "--follow"}, RunningCommand::Input::kNone);
  ASSERT_TRUE(follower.waitForOutput("new\n"));
  std::filesystem::resize_file(folder + "/Disk_2024-05-15-093000_Console.log", 0);
  writeFile(folder + "/Disk_2024-05-15-093000_Console.log", "new\nmore\n");
  EXPECT_TRUE(follower.waitForOutput("more\n"));
  kill(follower.pid(), SIGINT);
  EXPECT_EQ(follower.finish().exitCode, 0);
}

TEST_F(Command, MountClearsLogsThatNobodyHasWrittenToForTwoWeeks) {
  const std::string folder = Surroundings::folder() + "/state/ombrafs/OmbraFSHelperLogs";
  std::filesystem::create_directories(folder);
  const std::string old = folder + "/Gone_2024-05-14-093000_Console.log";
  const std::string young = folder + "/Gone_2024-05-15-093000_Console.log";
  for (const std::string& path : {old, young}) writeFile(path, "said\n");
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(old, now - std::chrono::hours(14 * 24 + 1));
  std::filesystem::last_write_time(young, now - std::chrono::hours(14 * 24 - 1));
  const auto result = run({"sample", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(young));
}

TEST_F(Command, DefaultsKeepWhatIsSet) {
  EXPECT_EQ(run({"defaults", "set", "DebugLogging", "true"}).err, "");
  EXPECT_THAT(run({"defaults", "set", "DebugLoging", "true"}).err, HasSubstr("No helper knows"));
  EXPECT_EQ(run({"defaults", "set", "DebugLoging"}).err, "");
  EXPECT_EQ(run({"defaults", "set", "Number", "-7"}).exitCode, 0);
  EXPECT_EQ(run({"defaults", "set", "Text", "a b"}).exitCode, 0);
  EXPECT_EQ(run({"defaults", "get", "DebugLogging"}).out, "true\n");
  EXPECT_EQ(run({"defaults", "get", "Number"}).out, "-7\n");
  EXPECT_EQ(run({"defaults", "get", "Text"}).out, "a b\n");
  EXPECT_EQ(json::parse(run({"defaults", "get", "--json"}).out),
            json({{"DebugLogging", true}, {"Number", -7}, {"Text", "a b"}}));
  EXPECT_EQ(run({"defaults", "set", "Text"}).exitCode, 0);
  EXPECT_EQ(run({"defaults", "get", "Text"}).exitCode, 3);
}

TEST_F(Command, SampleMountsAFolderOfItsOwnOverALocalServer) {
  const auto result = run({"sample", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(helperArgument("--name="), "Ombra Sample");
  const auto given = credentials();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->protocol(), kProtocolSFTP);
  EXPECT_THAT(given->option("sftpServer").value_or(""), testing::EndsWith("/sftp-server"));
  EXPECT_EQ(given->initialPath(), Surroundings::folder() + "/data/ombrafs/sample");
  EXPECT_TRUE(std::filesystem::exists(*given->initialPath() + "/Welcome.txt"));
}

TEST_F(Command, AHelperThatIsMissingIsSaid) {
  const Installation broken;
  std::filesystem::remove(broken.helper());
  // Started directly: the shared one stays whole.
  const std::string command = broken.command() + " mount file:///etc 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char line[512] = "";
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 6);
  EXPECT_THAT(line, HasSubstr(broken.helper()));
}

// A temporary folder, and so a private bus, of the test's own.
class PrivateBus : public testing::Test {
 protected:
  void TearDown() override { endPrivateBus(iFolder.path()); }
  TemporaryFolder iFolder;
  ScopedEnvironment iTemporary{"OMBRAFS_TMPDIR", iFolder.path().c_str()};
  ScopedEnvironment iNone{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

TEST_F(PrivateBus, IsStartedWhereThereIsNone) {
  EXPECT_TRUE(SessionBus::answeringAddresses().empty());
  Failure failure;
  ASSERT_TRUE(SessionBus::ensure(&failure)) << failure.text();
  EXPECT_EQ(std::string(getenv("DBUS_SESSION_BUS_ADDRESS")), "unix:path=" + (iFolder / "bus"));
  EXPECT_NE(HelperBus::connect(getenv("DBUS_SESSION_BUS_ADDRESS")), nullptr);
}

TEST_F(PrivateBus, IsUsedAgainWhileItLives) {
  Failure failure;
  ASSERT_TRUE(SessionBus::ensure(&failure));
  const std::string first = readFile(iFolder / "bus.pid");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(SessionBus::ensure(&failure));
  EXPECT_EQ(readFile(iFolder / "bus.pid"), first);
  EXPECT_EQ(SessionBus::answeringAddresses(), std::vector<std::string>{SessionBus::privateAddress()});
}

TEST_F(PrivateBus, IsStartedAnewAfterItDied) {
  Failure failure;
  ASSERT_TRUE(SessionBus::ensure(&failure));
  const std::string first = readFile(iFolder / "bus.pid");
  const UniqueFd bus = openProcess(atoi(first.c_str()));
  signalProcess(bus, SIGKILL);
  pollfd ended{bus.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 10000), 1);
  EXPECT_TRUE(std::filesystem::exists(iFolder / "bus"));
  ASSERT_TRUE(SessionBus::ensure(&failure)) << failure.text();
  EXPECT_NE(readFile(iFolder / "bus.pid"), first);
}

TEST_F(PrivateBus, TakesThePlaceOfASessionBusThatDoesNotAnswer) {
  const ScopedEnvironment dead("DBUS_SESSION_BUS_ADDRESS", "unix:path=/no/such/bus");
  Failure failure;
  ASSERT_TRUE(SessionBus::ensure(&failure));
  EXPECT_EQ(std::string(getenv("DBUS_SESSION_BUS_ADDRESS")), SessionBus::privateAddress());
}

TEST_F(PrivateBus, IsNotStartedWhereASessionBusAnswers) {
  Failure failure;
  ASSERT_TRUE(SessionBus::ensure(&failure));
  const std::string session = getenv("DBUS_SESSION_BUS_ADDRESS");
  const TemporaryFolder other;
  const ScopedEnvironment elsewhere("OMBRAFS_TMPDIR", other.path().c_str());
  ASSERT_TRUE(SessionBus::ensure(&failure));
  EXPECT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), session);
  EXPECT_FALSE(std::filesystem::exists(other / "bus"));
}

TEST_F(PrivateBus, ThatHasNoPlaceIsAFailureOfThisMachine) {
  const std::string longPath = iFolder / std::string(120, 'l');
  ASSERT_EQ(mkdir(longPath.c_str(), 0700), 0);
  const ScopedEnvironment elsewhere("OMBRAFS_TMPDIR", longPath.c_str());
  Failure failure;
  EXPECT_FALSE(SessionBus::ensure(&failure));
  EXPECT_EQ(failure.code, kExitCannotMount);
  EXPECT_THAT(failure.text(), HasSubstr("too long"));
}

}  // namespace
}  // namespace ombra
