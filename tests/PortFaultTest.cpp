// Vanishing and unwilling hardware through the real window on Qt's offscreen platform: a cable
// pulled while the loop waits or rests, a device that vanishes while open, a device gone, not a
// serial port, held by another open or closed to the user before an Open, the same port opened
// twice, and another port opened in the middle of a wait.
// Probes are scripted (behind a plug the test can pull) or pseudo-terminals; the stamps are
// injected and the 500 ms rest is skipped. Every case ends with the box it should show, then
// shows that the window still works (an Open and a Start that measures) and that no descriptor
// was left behind.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PtyFixture.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/PortLock.h"
#include "platform/SerialDevice.h"
#include "rtl/RegionalSettings.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScriptedProbe.h"
#include "window/temperature.h"

namespace {

constexpr char kMissingDevice[] = "/dev/vintrel-no-such-device";
// The injected stamps advance this much per stamp: 96000 µs at the uncalibrated 500 MHz.
constexpr std::uint64_t kCountsPerCycle = 500ULL * 96'000;
constexpr char kShownTime[] = "96000";

// A scripted probe behind a plug: once pulled, every call fails with EIO, as a USB adapter's
// ioctls do once it is gone.
struct Plug {
  bool in = true;
};

class PluggedProbe final : public ProbeDevice {
 public:
  PluggedProbe(std::unique_ptr<ProbeDevice> probe, std::shared_ptr<Plug> plug)
      : probe_(std::move(probe)), plug_(std::move(plug)) {}
  int SetDtr(bool high) override { return plug_->in ? probe_->SetDtr(high) : EIO; }
  int ReadModemStatus(std::uint32_t& lines) override {
    return plug_->in ? probe_->ReadModemStatus(lines) : EIO;
  }

 private:
  std::unique_ptr<ProbeDevice> probe_;
  std::shared_ptr<Plug> plug_;
};

// A device node that can vanish and come back, as /dev/serial/by-id/... does when an adapter is
// pulled and plugged in again: a symbolic link in a private directory to a pseudo-terminal.
class VanishingDevice {
 public:
  VanishingDevice() : path_(directory_.Path() + "/usb-Vintrel_Probe-if00") { PlugIn(); }
  ~VanishingDevice() { Unplug(); }
  VanishingDevice(const VanishingDevice&) = delete;
  VanishingDevice& operator=(const VanishingDevice&) = delete;

  bool Ready() const { return pty_ && pty_->Error() == 0 && std::filesystem::exists(path_); }
  const std::string& Path() const { return path_; }
  void Unplug() {
    unlink(path_.c_str());
    pty_.reset();
  }
  void PlugIn() {
    pty_.emplace();
    if (pty_->Error() == 0) {
      EXPECT_EQ(symlink(pty_->SlavePath().c_str(), path_.c_str()), 0) << std::strerror(errno);
    }
  }
  // Puts another node at the path (its pseudo-terminal stays), or the pseudo-terminal back.
  void LinkTo(const std::string& node) {
    unlink(path_.c_str());
    EXPECT_EQ(symlink(node.c_str(), path_.c_str()), 0) << std::strerror(errno);
  }
  void LinkBack() { LinkTo(pty_->SlavePath()); }

 private:
  TemporaryDirectory directory_;
  std::string path_;
  std::optional<Pty> pty_;
};

class PortFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDecimalSeparator(".");
    ClockMHz = 500.0;
    SetErrorBoxPresenter(
        [this](const std::string&, const std::string& text) { boxes.push_back(text); });
  }
  void TearDown() override {
    SetErrorBoxPresenter({});
    ClockMHz = 500.0;
  }

  // "scripted:..." devices open a scripted probe behind a plug; anything else opens for real, with
  // `serialOptions`: lock files in a directory of the test's own, and a pseudo-terminal let in
  // as a port unless a test asks for modem lines.
  SensorPort::DeviceOpener Opener() {
    return [this](const std::string& device) -> DeviceOpenResult {
      if (!device.starts_with("scripted:")) {
        return OpenProbeDevice(device, serialOptions);
      }
      records[device] = std::make_shared<ProbeRecord>();
      plugs[device] = std::make_shared<Plug>();
      return {std::make_unique<PluggedProbe>(
                  std::make_unique<ScriptedProbe>(scripts[device], records[device]), plugs[device]),
              0};
    };
  }

  void MakeForm(PortNames names = {"scripted:1", "scripted:2"}) {
    CycleTiming timing;
    timing.stamp = [this] {
      const std::uint64_t stamp = nextStamp;
      nextStamp += kCountsPerCycle;
      return stamp;
    };
    timing.mark = [this] { return nextStamp; };  // no time passes but what the stamps say
    timing.steadyNanoseconds = [this] { return static_cast<std::int64_t>(nextStamp * 2); };
    timing.sleep = [this](unsigned) {
      ++rests;
      if (onRest) {
        onRest();
      }
    };
    form = std::make_unique<TForm1>(std::move(names), Opener(), std::move(timing));
  }

  static void PostClick(QPushButton* button, int afterMs = 0) {
    QTimer::singleShot(afterMs, button, &QPushButton::click);
  }

  // Clicks Start and returns when the loop has ended. A loop still running after 20 s is ended
  // as the window's closing would end it, and the test fails: the loop hung.
  void RunStart() {
    bool hung = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      hung = true;
      form->SetRunState(kStoppedCaption);
    });
    watchdog.start(20'000);
    form->Button7->click();
    EXPECT_FALSE(hung) << "the measurement did not end";
    EXPECT_EQ(form->Button7->text(), "Start");
  }

  // The window still works: `open` opens an answering scripted probe, and one cycle of Start
  // shows its time and a temperature without a box.
  void ExpectTheWindowStillWorks(QPushButton* open, const std::string& device) {
    scripts[device] = Answering();
    const std::size_t boxesBefore = boxes.size();
    form->Label3->clear();
    form->tempLabel->clear();
    open->click();
    const int restsBefore = rests;
    onRest = [this, restsBefore] {
      if (rests == restsBefore + 1) {
        PostClick(form->Button7);
      }
    };
    RunStart();
    onRest = nullptr;
    EXPECT_EQ(boxes.size(), boxesBefore) << boxes.back();
    EXPECT_EQ(rests, restsBefore + 1);
    EXPECT_EQ(form->Label3->text(), kShownTime);
    EXPECT_TRUE(std::regex_match(form->tempLabel->text().toStdString(), std::regex(R"(\d+\.\d\d)")))
        << form->tempLabel->text().toStdString();
    EXPECT_TRUE(records[device]->open);
    EXPECT_FALSE(records[device]->dtr);
  }

  // Closes the window (which closes its port) and checks that the process holds exactly the
  // descriptors it held at `before`.
  void ExpectNoDescriptorLeft(int before) {
    form->close();
    EXPECT_EQ(form->Port().OpenCount(), 0u);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }

  TemporaryDirectory locks;
  SerialOpenOptions serialOptions = PtyAsPort(locks.Path());
  std::unique_ptr<TForm1> form;
  std::vector<std::string> boxes;
  int rests = 0;
  std::function<void()> onRest;
  std::uint64_t nextStamp = 1'000'000;
  std::map<std::string, ProbeScript> scripts;
  std::map<std::string, std::shared_ptr<ProbeRecord>> records;
  std::map<std::string, std::shared_ptr<Plug>> plugs;
};

// ---- A device lost while measuring ----

enum class Pulled { kInTheWait, kInTheRest };

struct LostRow {
  const char* name;
  const char* port;  // "COM1" or "COM2"
  Pulled when;
  int error;  // what the scripted probe fails with when pulled in the wait
  const char* box;
};
std::ostream& operator<<(std::ostream& os, const LostRow& row) {
  return os << row.name;
}

class LostDevice : public PortFaultTest, public testing::WithParamInterface<LostRow> {};

// The loop ends at the first failed status read with one box naming the port, the device and the
// reason; DTR calls on the dead device fail too and change nothing. A cycle finished before the
// cable came out keeps its display. Once the device is back, Open and Start work again.
TEST_P(LostDevice, EndsTheMeasurementWithABoxAndWorksOnceTheDeviceIsBack) {
  const LostRow& row = GetParam();
  const std::string device = row.port == std::string("COM1") ? "scripted:1" : "scripted:2";
  if (row.when == Pulled::kInTheWait) {
    ProbeScript script = Silent();
    script.failAfterReads = 3;
    script.failError = row.error;
    scripts[device] = script;
  } else {
    scripts[device] = Answering();
    onRest = [this, device] { plugs[device]->in = false; };
  }
  const int descriptors = OpenDescriptorCount();
  MakeForm();
  QPushButton* const open = row.port == std::string("COM1") ? form->Button3 : form->Button6;
  open->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front();
  form->LastTemp = 18.25;

  RunStart();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], row.box);
  const std::shared_ptr<ProbeRecord> lost = records[device];
  if (row.when == Pulled::kInTheWait) {
    EXPECT_EQ(rests, 0);
    EXPECT_EQ(lost->statusReads, 3);
    EXPECT_EQ(lost->dtrLowers, 0) << "a dead device's DTR cannot be lowered";
    EXPECT_EQ(form->Label3->text(), "");
    EXPECT_EQ(form->LastTemp, 18.25);
  } else {
    EXPECT_EQ(rests, 1);
    EXPECT_EQ(lost->dtrRaises, 1) << "the raise after the rest failed";
    EXPECT_EQ(lost->dtrLowers, 1);
    EXPECT_EQ(form->Label3->text(), kShownTime);
    EXPECT_NE(form->LastTemp, 18.25);
  }
  EXPECT_EQ(form->Port().OpenCount(), 1u) << "the lost device stays open until the next Open";

  ExpectTheWindowStillWorks(open, device);
  EXPECT_FALSE(lost->open) << "the next Open closed the lost device";
  EXPECT_EQ(boxes.size(), 1u);
  ExpectNoDescriptorLeft(descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LostDevice,
    testing::Values(LostRow{"CablePulledInTheWait", "COM1", Pulled::kInTheWait, EIO,
                            "Lost COM1 (scripted:1): Input/output error."},
                    LostRow{"AdapterGoneInTheWait", "COM2", Pulled::kInTheWait, ENODEV,
                            "Lost COM2 (scripted:2): No such device."},
                    LostRow{"CablePulledInTheRest", "COM1", Pulled::kInTheRest, EIO,
                            "Lost COM1 (scripted:1): Input/output error."}),
    [](const testing::TestParamInfo<LostRow>& row) { return std::string(row.param.name); });

// A real device that vanishes while open: the pseudo-terminal's master goes away, so the kernel
// hangs up the slave the window holds (its ioctls fail with EIO) and the node is removed. Start
// reports the port lost, the next Open says the device is missing, and once it is back Open works
// again.
TEST_F(PortFaultTest, ADeviceThatVanishesWhileOpenIsLostThenMissingThenBack) {
  VanishingDevice device;
  ASSERT_TRUE(device.Ready()) << std::strerror(errno);
  const int descriptors = OpenDescriptorCount();
  MakeForm({device.Path(), "scripted:2"});
  form->Button3->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front();

  device.Unplug();
  RunStart();
  form->Button3->click();
  EXPECT_EQ(boxes, (std::vector<std::string>{
                       "Lost COM1 (" + device.Path() + "): Input/output error.",
                       "Cannot open COM1 (" + device.Path() +
                           "): No such file or directory. Name the device with --com1 DEVICE."}));
  EXPECT_EQ(form->Port().OpenCount(), 0u);
  EXPECT_EQ(OpenDescriptorCount(), descriptors - 1) << "the master went, the Open closed the slave";

  device.PlugIn();
  form->Button3->click();
  EXPECT_EQ(boxes.size(), 2u) << boxes.back();
  EXPECT_EQ(form->Port().OpenCount(), 1u);
  ExpectTheWindowStillWorks(form->Button6, "scripted:2");
  ExpectNoDescriptorLeft(descriptors);
}

// ---- Opens that fail ----

enum class Obstacle {
  kDeviceGone,
  kNotASerialPort,
  kWithoutModemLines,    // the open asks for modem lines, which a pseudo-terminal has not
  kHeldByAnotherOpen,    // in this process, whose lock file then names it
  kHeldByAnotherWindow,  // likewise
  kHeldByAProgram,       // a terminal program has it open, without any lock
  kLockedByAProgram,     // a live program's lock file, the device itself not open
};

struct OpenFaultRow {
  const char* name;
  Obstacle obstacle;
  const char* box;  // {device} stands for the device's path, {self} for this process as holder,
                    // {holder} for the other program's pid
};
std::ostream& operator<<(std::ostream& os, const OpenFaultRow& row) {
  return os << row.name;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  if (const std::size_t at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
}

class OpenFault : public PortFaultTest, public testing::WithParamInterface<OpenFaultRow> {};

// A failed Open says why, leaves no port open (Start then says to open one) and holds nothing;
// once the obstacle is gone the same Open works, and Start measures on the other port.
TEST_P(OpenFault, SaysWhyAndTheNextOpenAndStartWork) {
  const OpenFaultRow& row = GetParam();
  VanishingDevice device;
  ASSERT_TRUE(device.Ready()) << std::strerror(errno);
  const int descriptors = OpenDescriptorCount();
  MakeForm({device.Path(), "scripted:2"});

  std::string expected = row.box;
  Replace(expected, "{device}", device.Path());
  Replace(expected, "{self}", SelfAsHolder());
  const std::string lockFile =
      locks.Path() + "/" + LockFileName(std::filesystem::canonical(device.Path()));
  DeviceOpenResult otherOpen;
  std::unique_ptr<TForm1> otherWindow;
  std::unique_ptr<HolderProcess> program;
  switch (row.obstacle) {
    case Obstacle::kDeviceGone:
      device.Unplug();
      break;
    case Obstacle::kNotASerialPort:
      device.LinkTo("/dev/null");
      break;
    case Obstacle::kWithoutModemLines:
      serialOptions.requireModemLines = true;
      break;
    case Obstacle::kHeldByAnotherOpen:
      otherOpen = SerialDevice::Open(device.Path(), serialOptions);
      ASSERT_EQ(otherOpen.error, 0) << std::strerror(otherOpen.error);
      break;
    case Obstacle::kHeldByAnotherWindow:
      otherWindow = std::make_unique<TForm1>(PortNames{device.Path(), "scripted:2"}, Opener());
      otherWindow->Button3->click();
      ASSERT_EQ(otherWindow->Port().OpenCount(), 1u);
      break;
    case Obstacle::kHeldByAProgram:
      program = std::make_unique<HolderProcess>("vintrel-holder", device.Path());
      break;
    case Obstacle::kLockedByAProgram:
      program = std::make_unique<HolderProcess>("vintrel-locker");
      std::ofstream(lockFile) << "      " << (program ? program->Pid() : 0) << "\n";
      break;
  }
  if (program) {
    ASSERT_GT(program->Pid(), 0);
    Replace(expected, "{holder}", std::to_string(program->Pid()));
  }

  form->Button3->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], expected);
  EXPECT_EQ(form->PortHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(form->Port().OpenCount(), 0u);

  RunStart();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], "No port is open. Click Open COM1 or Open COM2 first.");

  switch (row.obstacle) {
    case Obstacle::kDeviceGone:
      device.PlugIn();
      break;
    case Obstacle::kNotASerialPort:
      device.LinkBack();
      break;
    case Obstacle::kWithoutModemLines:
      serialOptions.requireModemLines = false;
      break;
    case Obstacle::kHeldByAnotherOpen:
      otherOpen.device.reset();
      break;
    case Obstacle::kHeldByAnotherWindow:
      otherWindow->close();
      otherWindow.reset();
      break;
    case Obstacle::kHeldByAProgram:
      program.reset();
      break;
    case Obstacle::kLockedByAProgram:
      EXPECT_TRUE(std::filesystem::exists(lockFile)) << "the live program's lock was removed";
      program.reset();  // its lock is stale now, and the next Open clears it
      break;
  }
  form->Button3->click();
  EXPECT_EQ(boxes.size(), 2u) << boxes.back();
  EXPECT_EQ(form->Port().OpenCount(), 1u);

  ExpectTheWindowStillWorks(form->Button6, "scripted:2");
  EXPECT_EQ(boxes.size(), 2u);
  ExpectNoDescriptorLeft(descriptors);
  EXPECT_FALSE(std::filesystem::exists(lockFile)) << "the closed port kept its lock file";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFault,
    testing::Values(
        OpenFaultRow{"DeviceGone", Obstacle::kDeviceGone,
                     "Cannot open COM1 ({device}): No such file or directory. Name the device "
                     "with --com1 DEVICE."},
        OpenFaultRow{"NotASerialPort", Obstacle::kNotASerialPort,
                     "Cannot open COM1 ({device}): Inappropriate ioctl for device. This is not a "
                     "serial port; name one with --com1 DEVICE."},
        OpenFaultRow{"WithoutModemLines", Obstacle::kWithoutModemLines,
                     "COM1 ({device}) is not a serial port with modem-control lines. Name a "
                     "serial port or a USB serial adapter with --com1 DEVICE."},
        OpenFaultRow{"HeldByAnotherOpen", Obstacle::kHeldByAnotherOpen,
                     "COM1 ({device}) is in use by {self}. Close that program first."},
        OpenFaultRow{"HeldByAnotherWindow", Obstacle::kHeldByAnotherWindow,
                     "COM1 ({device}) is in use by {self}. Close that program first."},
        OpenFaultRow{"HeldByAProgram", Obstacle::kHeldByAProgram,
                     "COM1 ({device}) is in use by vintrel-holder (pid {holder}). Close that "
                     "program first."},
        OpenFaultRow{"LockedByAProgram", Obstacle::kLockedByAProgram,
                     "COM1 ({device}) is in use by vintrel-locker (pid {holder}). Close that "
                     "program first."}),
    [](const testing::TestParamInfo<OpenFaultRow>& row) { return std::string(row.param.name); });

// The pseudo-terminal's slave belongs to root with mode 0600, like a serial device of the group
// dialout to a user outside it. A child process drops to the unprivileged uid and gid 65534 and
// clicks Open COM1 in its copy of the window: the box names the group, nothing is held, and Open
// COM2 and Start then measure. The child reports what it saw through a pipe, for the checks here.
TEST_F(PortFaultTest, PermissionDeniedNamesTheGroupForAnUnprivilegedUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to fork a child that drops to the unprivileged uid 65534";
  }
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  ASSERT_EQ(chown(pty.SlavePath().c_str(), 0, 0), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0600), 0) << std::strerror(errno);
  MakeForm({pty.SlavePath(), "scripted:2"});
  scripts["scripted:2"] = Answering();
  QCoreApplication::processEvents();  // nothing pending is left for the child to deliver

  // The child reports on its standard output.
  const auto dropToNobody = [&]() -> int {
    std::ostringstream report;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      report << "drop failed: " << std::strerror(errno) << "\n";
    } else {
      prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self/fd readable under the new uid
      report << "uid " << geteuid() << "\n";
      const int before = OpenDescriptorCount();
      form->Button3->click();
      report << "descriptors " << before << " " << OpenDescriptorCount() << "\n";
      report << "open " << form->Port().OpenCount() << "\n";
      form->Button6->click();
      onRest = [this] { form->Button7->click(); };  // Stop in the first rest
      form->Button7->click();
      report << "shown " << form->Label3->text().toStdString() << "\n";
      report << "caption " << form->Button7->text().toStdString() << "\n";
    }
    for (const std::string& box : boxes) {
      report << "box " << box << "\n";
    }
    const std::string text = report.str();
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    return written == static_cast<ssize_t>(text.size()) ? 0 : 1;
  };
  ChildOptions reportOnOut;
  reportOnOut.err = ChildOptions::Stream::kInherit;
  ChildProcess dropped(dropToNobody, reportOnOut);
  const pid_t child = dropped.Pid();
  ASSERT_NE(child, -1) << dropped.StartError();
  const pid_t reaped = dropped.AwaitExit(std::chrono::seconds(60)) ? child : -1;
  const std::string text = dropped.Out();
  const int status = dropped.WaitStatus();
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  std::istringstream lines(text);
  std::map<std::string, std::string> seen;
  std::vector<std::string> childBoxes;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "box") {
      childBoxes.push_back(value);
    } else {
      seen[key] = value;
    }
  }
  ASSERT_EQ(seen["uid"], "65534") << text;
  EXPECT_EQ(childBoxes, std::vector<std::string>{"Cannot open COM1 (" + pty.SlavePath() +
                                                 "): Permission denied. Add your user to the "
                                                 "'dialout' group and log in again."});
  std::istringstream counts(seen["descriptors"]);
  int before = -1;
  int after = -2;
  counts >> before >> after;
  EXPECT_GT(before, 0) << text;
  EXPECT_EQ(after, before) << "the refused open left a descriptor behind";
  EXPECT_EQ(seen["open"], "0");
  EXPECT_EQ(seen["shown"], kShownTime) << "Start did not measure after the refusal";
  EXPECT_EQ(seen["caption"], "Start");
}

// ---- The same port twice, and another port during a wait ----

// Opening the port that is open closes it first, so the second Open of the same device works
// and the device is held once. In the middle of a wait the cycle starts again on the reopened
// device, and the measurement goes on there.
TEST_F(PortFaultTest, OpeningTheSamePortTwiceReopensIt) {
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  const int descriptors = OpenDescriptorCount();
  MakeForm({pty.SlavePath(), "scripted:2"});
  form->Button3->click();
  const THandle first = form->PortHandle;
  form->Button3->click();
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_NE(form->PortHandle, first);
  EXPECT_EQ(form->Port().OpenCount(), 1u);
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);
  EXPECT_EQ(SerialDevice::Open(pty.SlavePath(), serialOptions).error, EBUSY)
      << "the second open holds it";

  scripts["scripted:2"] = Answering();
  form->Button6->click();
  const std::shared_ptr<ProbeRecord> before = records["scripted:2"];
  QTimer::singleShot(0, form.get(), [this] { form->Button6->click(); });  // inside the wait
  onRest = [this] { PostClick(form->Button7); };
  RunStart();
  onRest = nullptr;
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_FALSE(before->open);
  EXPECT_NE(records["scripted:2"], before);
  EXPECT_EQ(records["scripted:2"]->dtrRaises, 1) << "the cycle did not start again on it";
  EXPECT_EQ(rests, 1);
  EXPECT_EQ(form->Label3->text(), kShownTime);
  EXPECT_EQ(form->Port().OpenCount(), 1u);

  ExpectTheWindowStillWorks(form->Button6, "scripted:2");
  ExpectNoDescriptorLeft(descriptors);
}

enum class Com2 { kMissing, kHeld, kWithoutModemLines };

struct SwitchRow {
  const char* name;
  Com2 com2;
  const char* box;  // {device} stands for COM2's device, {self} for this process as holder
};
std::ostream& operator<<(std::ostream& os, const SwitchRow& row) {
  return os << row.name;
}

class SwitchDuringTheWait : public PortFaultTest, public testing::WithParamInterface<SwitchRow> {};

// Open COM1, Start, and an Open COM2 that fails while the loop waits on COM1: COM1 is closed at
// once, and the loop ends with COM2's box alone, not a "No port is open" box after it. Nothing
// is held afterwards, and the window measures again on COM1.
TEST_P(SwitchDuringTheWait, ClosesCom1AndEndsWithCom2sBoxAlone) {
  const SwitchRow& row = GetParam();
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  const std::string com2 = row.com2 == Com2::kMissing ? kMissingDevice : pty.SlavePath();
  DeviceOpenResult holder;
  if (row.com2 == Com2::kHeld) {
    holder = SerialDevice::Open(com2, serialOptions);
    ASSERT_EQ(holder.error, 0) << std::strerror(holder.error);
  }
  if (row.com2 == Com2::kWithoutModemLines) {
    serialOptions.requireModemLines = true;
  }
  const int descriptors = OpenDescriptorCount();
  scripts["scripted:1"] = Silent();
  MakeForm({"scripted:1", com2});
  form->Button3->click();
  const std::shared_ptr<ProbeRecord> com1 = records["scripted:1"];
  PostClick(form->Button6);
  RunStart();

  std::string expected = row.box;
  Replace(expected, "{device}", com2);
  Replace(expected, "{self}", SelfAsHolder());
  EXPECT_EQ(boxes, std::vector<std::string>{expected});
  EXPECT_FALSE(com1->open);
  EXPECT_GT(com1->statusReads, 0);
  EXPECT_EQ(rests, 0);
  EXPECT_EQ(form->Port().OpenCount(), 0u);

  ExpectTheWindowStillWorks(form->Button3, "scripted:1");
  EXPECT_EQ(boxes.size(), 1u);
  ExpectNoDescriptorLeft(descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SwitchDuringTheWait,
    testing::Values(
        SwitchRow{"Com2Missing", Com2::kMissing,
                  "Cannot open COM2 ({device}): No such file or directory. Name the device with "
                  "--com2 DEVICE."},
        SwitchRow{"Com2Held", Com2::kHeld,
                  "COM2 ({device}) is in use by {self}. Close that program first."},
        SwitchRow{"Com2WithoutModemLines", Com2::kWithoutModemLines,
                  "COM2 ({device}) is not a serial port with modem-control lines. Name a serial "
                  "port or a USB serial adapter with --com2 DEVICE."}),
    [](const testing::TestParamInfo<SwitchRow>& row) { return std::string(row.param.name); });

}  // namespace
