// The UUCP lock file in a private directory: its name, taking it, honouring a live holder's,
// clearing a dead one's, and leaving alone what cannot be judged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "PtyFixture.h"
#include "platform/PortLock.h"

namespace {

constexpr char kNode[] = "/dev/ttyUSB0";

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

struct NameCase {
  const char* name;
  const char* node;
  const char* lockFile;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name << " (" << c.node << ")";
}

class LockName : public testing::TestWithParam<NameCase> {};

TEST_P(LockName, IsTheNodeBelowDevWithSlashesAsUnderscores) {
  EXPECT_EQ(LockFileName(GetParam().node), GetParam().lockFile);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, LockName,
    testing::Values(NameCase{"UsbAdapter", "/dev/ttyUSB0", "LCK..ttyUSB0"},
                    NameCase{"BuiltIn", "/dev/ttyS1", "LCK..ttyS1"},
                    NameCase{"AcmAdapter", "/dev/ttyACM3", "LCK..ttyACM3"},
                    NameCase{"PseudoTerminal", "/dev/pts/7", "LCK..pts_7"},
                    NameCase{"OutsideDev", "/tmp/probe/ttyFAKE", "LCK..ttyFAKE"}),
    [](const testing::TestParamInfo<NameCase>& row) { return std::string(row.param.name); });

class PortLockTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(locks.Path().empty()); }
  std::string LockPath() const { return locks.Path() + "/LCK..ttyUSB0"; }

  TemporaryDirectory locks;
};

TEST_F(PortLockTest, TakesTheLockWithThisPidAndRemovesItWhenDone) {
  PortLockAttempt attempt = TakePortLock(locks.Path(), kNode);
  ASSERT_NE(attempt.lock, nullptr);
  EXPECT_FALSE(attempt.held);
  EXPECT_EQ(attempt.lock->Path(), LockPath());
  char expected[16];
  std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(Read(LockPath()), expected);
  struct stat file {};
  ASSERT_EQ(stat(LockPath().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u) << "other programs must be able to read the pid";

  attempt.lock.reset();
  EXPECT_FALSE(std::filesystem::exists(LockPath()));
}

TEST_F(PortLockTest, ALiveHoldersLockIsHonouredAndKept) {
  HolderProcess holder("vintrel-locker");
  ASSERT_GT(holder.Pid(), 0);
  const std::string content = std::to_string(holder.Pid()) + "\n";
  Write(LockPath(), content);
  const PortLockAttempt attempt = TakePortLock(locks.Path(), kNode);
  EXPECT_EQ(attempt.lock, nullptr);
  EXPECT_TRUE(attempt.held);
  EXPECT_EQ(attempt.holder.pid, holder.Pid());
  EXPECT_EQ(attempt.holder.program, "vintrel-locker");
  EXPECT_EQ(Read(LockPath()), content);
}

// A name is the holder's own choice: one that would turn the terminal red (or retitle it) comes
// back with its escape written out, so the Open's message "in use by ..." shows it harmlessly.
TEST_F(PortLockTest, AHoldersNameComesWithItsControlCharactersEscaped) {
  HolderProcess holder("\x1b[31mREDALERT\x07");
  ASSERT_GT(holder.Pid(), 0);
  Write(LockPath(), std::to_string(holder.Pid()) + "\n");
  const PortLockAttempt attempt = TakePortLock(locks.Path(), kNode);
  EXPECT_TRUE(attempt.held);
  EXPECT_EQ(attempt.holder.program, "\\x1B[31mREDALERT\\x07");
  EXPECT_EQ(ProgramName(holder.Pid()), "\\x1B[31mREDALERT\\x07");
}

TEST_F(PortLockTest, ThisProcesssOwnLockMeansAnotherOpenHereHasThePort) {
  const PortLockAttempt first = TakePortLock(locks.Path(), kNode);
  ASSERT_NE(first.lock, nullptr);
  const PortLockAttempt second = TakePortLock(locks.Path(), kNode);
  EXPECT_EQ(second.lock, nullptr);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.holder.pid, getpid());
  EXPECT_TRUE(std::filesystem::exists(LockPath()));
}

TEST_F(PortLockTest, ADeadHoldersLockIsRemovedAndTaken) {
  const int dead = DeadPid();
  ASSERT_GT(dead, 0);
  Write(LockPath(), "      " + std::to_string(dead) + "\n");
  PortLockAttempt attempt = TakePortLock(locks.Path(), kNode);
  ASSERT_NE(attempt.lock, nullptr);
  EXPECT_FALSE(attempt.held);
  EXPECT_EQ(std::stoi(Read(LockPath())), getpid());
}

struct UnreadableCase {
  const char* name;
  const char* content;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnreadableLock : public PortLockTest, public testing::WithParamInterface<UnreadableCase> {};

// A lock file whose owner cannot be asked is nobody's to remove: it holds the port, and the
// message can name the file.
TEST_P(UnreadableLock, HoldsThePortAndIsLeftAlone) {
  Write(LockPath(), GetParam().content);
  const PortLockAttempt attempt = TakePortLock(locks.Path(), kNode);
  EXPECT_EQ(attempt.lock, nullptr);
  EXPECT_TRUE(attempt.held);
  EXPECT_EQ(attempt.holder.pid, 0);
  EXPECT_EQ(attempt.holder.lockFile, LockPath());
  EXPECT_EQ(Read(LockPath()), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, UnreadableLock,
    testing::Values(UnreadableCase{"Empty", ""}, UnreadableCase{"Text", "minicom\n"},
                    UnreadableCase{"PidFollowedByText", "  4242 x\n"},
                    UnreadableCase{"Zero", "0\n"}, UnreadableCase{"TooLong", "12345678901\n"},
                    UnreadableCase{"BinaryPid", "\x92\x10\x01\x02"}),
    [](const testing::TestParamInfo<UnreadableCase>& row) { return std::string(row.param.name); });

// A symbolic link where the lock file should be is neither followed nor removed.
TEST_F(PortLockTest, ASymbolicLinkInTheLockFilesPlaceIsNotFollowed) {
  const std::string target = locks.Path() + "/target";
  Write(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), LockPath().c_str()), 0);
  const PortLockAttempt attempt = TakePortLock(locks.Path(), kNode);
  EXPECT_EQ(attempt.lock, nullptr);
  EXPECT_TRUE(attempt.held);
  EXPECT_EQ(Read(target), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(LockPath()));
}

// Without a lock directory to write in, the port can still be used, as by every program that
// finds none.
TEST_F(PortLockTest, NoLockDirectoryMeansNoLockAndNoRefusal) {
  const PortLockAttempt attempt = TakePortLock(locks.Path() + "/missing", kNode);
  EXPECT_EQ(attempt.lock, nullptr);
  EXPECT_FALSE(attempt.held);
}

TEST(FindOtherOpener, NamesAnotherProcessThatHasTheDeviceOpenAndNotThisOne) {
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  struct stat node {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &node), 0);
  const int own = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(own, 0);
  EXPECT_FALSE(FindOtherOpener(node.st_rdev).has_value()) << "this process counted as another";
  {
    HolderProcess holder("vintrel-holder", pty.SlavePath());
    ASSERT_GT(holder.Pid(), 0);
    const std::optional<PortHolder> found = FindOtherOpener(node.st_rdev);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, holder.Pid());
    EXPECT_EQ(found->program, "vintrel-holder");
  }
  EXPECT_FALSE(FindOtherOpener(node.st_rdev).has_value());
  close(own);
}

}  // namespace
