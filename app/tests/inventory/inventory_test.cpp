/*
 * Checks the machine facts and the wake-on-LAN addresses the app reports, mostly against made-up
 * file trees instead of the real machine. One fixture writes proc, sys and os-release files under
 * a test root and supplies fake system calls, and its tests compare the JSON that system_info
 * builds from the two. The other fixture lays out a sysfs network tree with its links and hands
 * network_adapters a list of interface addresses. SetUp clears the root in both, and a test adds
 * its mounts or interfaces before it makes the read that should see them. Two further tests need
 * no tree: one reads the real root, the other checks the broadcast arithmetic.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/inventory/system_info.hpp"
#include "app/inventory/wake.hpp"
#include "support/env.hpp"

namespace kestrune::app::inventory::testing {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using account_agent::kGiB;

// Creates missing parent folders and replaces an existing file, so a test can overwrite what SetUp
// wrote.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fixture root with the files the system read looks at.
class SystemInfoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = app::testing::test_dir() / "root";
    fs::remove_all(root_);
    // NAME is padded and PRETTY_NAME differs from it, so the expected "Debian GNU/Linux" proves
    // that NAME is used and trimmed.
    put(root_ / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"  Debian GNU/Linux \"\nVERSION_ID=\"12\"\n");
    // The boot time is expected rounded down to a whole minute: 1700000059 is 19 seconds past one,
    // which gives 1700000040.
    put(root_ / "proc/stat", "cpu  1 2 3\nbtime 1700000059\nprocesses 5\n");
    put(root_ / "proc/meminfo", "MemTotal:       16318480 kB\nMemFree: 1 kB\n");
    // Four processors, of which the first two name different models: the first name is expected,
    // without its padding.
    put(root_ / "proc/cpuinfo",
        "processor\t: 0\nmodel name\t:  Test CPU 3000  \n\nprocessor\t: 1\nmodel name\t: Other\n\nprocessor\t: 2\n\nprocessor\t: 3\n");
    // Two packages of one core each, with two threads per core.
    const std::map<int, std::pair<int, int>> topo = {{0, {0, 0}}, {1, {0, 0}}, {2, {1, 0}}, {3, {1, 0}}};
    // Both packages use core id 0, so cores must be counted as pairs of package and core. The
    // pairs (0,0) and (1,0) give 2, where core ids alone would give 1 and processors 4.
    for (auto [cpu, pc] : topo) {
      const fs::path t = root_ / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
      put(t / "physical_package_id", std::to_string(pc.first) + "\n");
      put(t / "core_id", std::to_string(pc.second) + "\n");
    }
    // A folder that begins with cpu but has no number after it; it must not add to the counts.
    put(root_ / "sys/devices/system/cpu/cpufreq/x", "");
    put(root_ / "sys/block/sdb/removable", "1\n");
    put(root_ / "sys/block/sda/removable", "0\n");
    calls_.kernel_names = [] { return platform::KernelNames{"aarch64", "6.1.0-test"}; };
    calls_.host_name = [] { return std::string(" desk-7 "); };
    // Looks in space_ at the time of the call, so a test can fill the map after SetUp. A mount
    // without an entry counts as one whose space cannot be read.
    calls_.space = [this](const std::string& mount) -> std::optional<platform::SpaceInfo> {
      auto it = space_.find(mount);
      if (it == space_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Writes the list in the kernel's mountinfo form, for example "20 1 8:1 / /media/usb rw,relatime
  // shared:1 - vfat /dev/sdb1 rw". The device number is the same on all lines, so disks differ by
  // their source.
  void mounts(const std::vector<std::tuple<std::string, std::string, std::string>>& list) {
    std::string text;
    int id = 20;
    for (auto& [mount, type, source] : list)
      text += std::to_string(id++) + " 1 8:1 / " + mount + " rw,relatime shared:1 - " + type + " " + source + " rw\n";
    put(root_ / "proc/self/mountinfo", text);
  }
  // Needs a disks array whose entries all have a mount text; the order of the report is kept,
  // since the tests check it.
  std::vector<std::string> mount_points(const json::Value& info) {
    std::vector<std::string> out;
    for (const auto& d : *info.find("disks")->if_array()) out.push_back(*d.find("mount")->if_string());
    return out;
  }

  fs::path root_;
  account_agent::SystemCalls calls_;
  std::map<std::string, platform::SpaceInfo> space_;
};

TEST_F(SystemInfoTree, TheFactsAndTheDiskRules) {
  const std::uint64_t big = 100 * kGiB;
  // Pairs of total and free bytes. /exact has just 1 GiB and stays, /small is one byte short and
  // goes, and /over claims more free than total space and goes too.
  space_ = {{"/", {big, 5'500'000'000}},  {"/small", {kGiB - 1, 0}}, {"/exact", {kGiB, kGiB}},
            {"/tmp", {big, 1}},           {"/var/lib/docker/overlay", {big, 1}}, {"/run", {big, 1}},
            {"/run/user", {big, 1}},      {"/boot/efi", {big, 1}},   {"/runner", {big, 2 * kGiB}},
            {"/a", {big, 1}},             {"/b", {big, 1}},          {"/media/usb", {big, 1}},
            {"/over", {big, big + 1}},    {"/proc", {big, 1}},       {"/up", {big, 1}}};
  // /b shares its source with /a, so one of the two is reported. OverLay shows that the type is
  // compared without regard to case. /runner stays although /run is left out, so a path rule must
  // match whole path parts. /media/usb stays although it is vfat like /boot/efi, so that type
  // alone does not exclude a disk.
  mounts({{"/media/usb", "vfat", "/dev/sdb1"},
          {"/small", "ext4", "/dev/sdd1"},
          {"/exact", "ext4", "/dev/sde1"},
          {"/tmp", "tmpfs", "tmpfs"},
          {"/up", "OverLay", "overlay"},
          {"/var/lib/docker/overlay", "ext4", "/dev/sdf1"},
          {"/run", "ext4", "/dev/sdg1"},
          {"/run/user", "ext4", "/dev/sdh1"},
          {"/proc", "ext4", "/dev/sdi1"},
          {"/boot/efi", "vfat", "/dev/sda2"},
          {"/runner", "ext4", "/dev/sdj1"},
          {"/a", "xfs", "/dev/sdc1"},
          {"/b", "xfs", "/dev/sdc1"},
          {"/over", "ext4", "/dev/sdk1"},
          {"/", "ext4", "/dev/sda1"}});
  const json::Value info = account_agent::system_info(root_, calls_);
  EXPECT_EQ(*info.find("arch")->if_string(), "aarch64");
  EXPECT_EQ(*info.find("os")->if_string(), "Debian GNU/Linux");
  EXPECT_EQ(*info.find("os_version")->if_string(), "12");
  EXPECT_EQ(*info.find("kernel")->if_string(), "6.1.0-test");
  EXPECT_EQ(*info.find("hostname")->if_string(), "desk-7");
  EXPECT_EQ(info.find("booted_at")->as_u64(), 1'700'000'040u);
  EXPECT_EQ(info.find("cores")->as_u64(), 2u);
  EXPECT_EQ(info.find("memory_bytes")->as_u64(), 16318480ull * 1024);
  EXPECT_EQ(*info.find("cpu")->if_string(), "Test CPU 3000");
  EXPECT_EQ(info.find("threads")->as_u64(), 4u);
  // The system disk comes first although it was mounted last, then the fixed disks by path, then
  // the removable one, which by path alone would stand before /runner.
  EXPECT_EQ(mount_points(info), (std::vector<std::string>{"/", "/a", "/exact", "/runner", "/media/usb"}));
  const auto& disks = *info.find("disks")->if_array();
  // Free space is rounded down to whole GiB: 5,500,000,000 bytes are a little over 5.1 GiB, so 5
  // GiB or 5,368,709,120 bytes are reported.
  EXPECT_EQ(disks[0].find("free_bytes")->as_u64(), 5'368'709'120u);
  EXPECT_EQ(disks[0].find("total_bytes")->as_u64(), big);
  // The mount's source is the partition sdb1, while the flag file belongs to the whole disk sdb.
  EXPECT_EQ(*disks[4].find("removable")->if_bool(), true);
  EXPECT_EQ(*disks[0].find("removable")->if_bool(), false);
}

// The system disk is ninth in the mount table, so sorting has to come before the cut to eight.
// Cutting first would lose it; this way /d7 drops out.
TEST_F(SystemInfoTree, NineDisksGiveEightWithTheSystemDiskFirst) {
  std::vector<std::tuple<std::string, std::string, std::string>> list;
  for (int i = 0; i < 8; ++i) {
    const std::string m = "/d" + std::to_string(i);
    list.emplace_back(m, "ext4", "/dev/x" + std::to_string(i));
    space_[m] = {2 * kGiB, kGiB};
  }
  list.emplace_back("/", "ext4", "/dev/root");
  space_["/"] = {2 * kGiB, kGiB};
  mounts(list);
  const auto points = mount_points(account_agent::system_info(root_, calls_));
  ASSERT_EQ(points.size(), 8u);
  EXPECT_EQ(points.front(), "/");
  EXPECT_EQ(points.back(), "/d6");
}

TEST_F(SystemInfoTree, FactsThatCannotBeReadAreLeftOut) {
  fs::remove_all(root_);
  fs::create_directories(root_);
  calls_.kernel_names = [] { return std::optional<platform::KernelNames>(); };
  calls_.host_name = [] { return std::optional<std::string>(); };
  // A boot time of 0 counts as unknown, so booted_at must be missing even though the line can be
  // read.
  put(root_ / "proc/stat", "btime 0\n");
  const json::Value info = account_agent::system_info(root_, calls_);
  // Architecture and system name have fixed fallbacks and the disk list becomes an empty array;
  // the other facts lose their keys altogether.
  EXPECT_EQ(*info.find("arch")->if_string(), "x86_64");
  EXPECT_EQ(*info.find("os")->if_string(), "Linux");
  for (const char* key : {"os_version", "kernel", "hostname", "booted_at", "cores", "memory_bytes", "cpu", "threads"})
    EXPECT_EQ(info.find(key), nullptr) << key;
  EXPECT_EQ(*info.find("disks"), json::Value::array());
}

// Uses the real system calls, so it checks just what holds on any machine that runs the tests: at
// least one thread, and a disk list that may be empty.
TEST(SystemInfoMachine, ARealReadFinishes) {
  const json::Value info = account_agent::system_info("/");
  ASSERT_NE(info.find("threads"), nullptr);
  EXPECT_GE(*info.find("threads")->as_u64(), 1u);
  ASSERT_NE(info.find("disks"), nullptr);
  EXPECT_TRUE(info.find("disks")->is_array());
}

// A sysfs tree of network interfaces.
class WakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = app::testing::test_dir() / "sysroot";
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/net");
  }
  // A device-backed interface (or a virtual one) with this driver and product.
  void iface(const std::string& name, const std::string& mac, bool virtual_device = false, std::string driver = "e1000e",
             std::string type = "1", std::string product = "") {
    // Follows the layout of sysfs: the interface's folder lies below its device, and the class
    // folder holds a link to it. A virtual one lies under devices/virtual and gets no device link.
    const fs::path real = virtual_device ? root_ / "sys/devices/virtual/net" / name
                                         : root_ / "sys/devices/pci0000:00" / ("dev-" + name) / "net" / name;
    put(real / "type", type + "\n");
    put(real / "address", mac + "\n");
    if (!virtual_device) {
      // Two levels up from the interface: from dev-eth0/net/eth0 to dev-eth0, the folder that
      // carries the driver link and the product text.
      const fs::path dev = real.parent_path().parent_path();
      fs::create_directory_symlink(dev, real / "device");
      const fs::path drv = root_ / "sys/bus/pci/drivers" / driver;
      fs::create_directories(drv);
      fs::create_directory_symlink(drv, dev / "driver");
      if (!product.empty()) put(dev / "product", product + "\n");
    }
    fs::create_directory_symlink(real, root_ / "sys/class/net" / name);
  }
  static platform::InterfaceAddress v4(std::string name, std::array<std::uint8_t, 4> a, int prefix) {
    platform::InterfaceAddress i;
    i.name = std::move(name);
    i.address = a;
    // Prefix 12 shifts 20 zero bits in and gives 255.240.0.0. Prefix 0 needs its own case, because
    // shifting a 32-bit value by 32 is undefined.
    const std::uint32_t m = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    i.netmask = {static_cast<std::uint8_t>(m >> 24), static_cast<std::uint8_t>(m >> 16), static_cast<std::uint8_t>(m >> 8),
                 static_cast<std::uint8_t>(m)};
    return i;
  }
  fs::path root_;
};

// Just eth0 and wlan0 give a MAC, in lower case and sorted. The others fail on one point each: a
// bluetooth driver, a product named virtual, a virtual device, a type other than 1 (Ethernet), an
// all-zero address and a group address.
TEST_F(WakeTree, PhysicalAdaptersAndTheirBroadcasts) {
  iface("eth0", "AA:BB:CC:00:11:22");
  iface("wlan0", "02:00:00:00:00:01", false, "iwlwifi");
  iface("wlan1", "02:00:00:00:00:02", false, "btusb-bluetooth");
  iface("usb0", "02:00:00:00:00:03", false, "cdc_ether", "1", "Virtual Ethernet");
  iface("veth0", "02:00:00:00:00:04", true);
  iface("ib0", "02:00:00:00:00:05", false, "mlx", "32");
  iface("eth1", "00:00:00:00:00:00");
  iface("eth2", "01:00:5e:00:00:01");
  const std::vector<platform::InterfaceAddress> addrs = {
      v4("eth0", {192, 168, 1, 20}, 24),   v4("wlan0", {192, 168, 1, 30}, 24), v4("eth0", {10, 1, 2, 3}, 8),
      v4("eth0", {172, 16, 5, 4}, 12),     v4("wlan0", {169, 254, 10, 20}, 16), v4("eth0", {192, 168, 7, 1}, 31),
      v4("eth0", {192, 168, 8, 1}, 32),    v4("eth0", {10, 0, 0, 1}, 7),       v4("eth0", {203, 0, 113, 7}, 24),
      v4("veth0", {192, 168, 50, 1}, 24),  v4("eth1", {192, 168, 60, 1}, 24)};
  const WakeData got = network_adapters(root_, addrs);
  EXPECT_EQ(got.macs, (std::vector<std::string>{"02:00:00:00:00:01", "aa:bb:cc:00:11:22"}));
  EXPECT_EQ(got.broadcasts, (std::vector<std::string>{"10.255.255.255", "169.254.255.255", "172.31.255.255",
                                                      "192.168.1.255", "192.168.60.255"}));
  const json::Value j = wake::to_json(got);
  EXPECT_EQ(j.find("macs")->if_array()->size(), 2u);
  EXPECT_EQ(j.find("broadcasts")->if_array()->size(), 5u);
}

// Without the address list even the good MAC of eth0 is held back. The JSON form still has both
// keys, with empty arrays.
TEST_F(WakeTree, AListThatCannotBeReadGivesNothing) {
  iface("eth0", "aa:bb:cc:00:11:22");
  EXPECT_EQ(network_adapters(root_, std::nullopt), WakeData{});
  EXPECT_EQ(wake::to_json({}).to_text(), json::Value::parse(R"({"macs":[],"broadcasts":[]})").value().to_text());
}

TEST(WakeBroadcast, PrefixAndRangeRules) {
  struct Case {
    std::array<std::uint8_t, 4> addr, mask;
    std::optional<std::array<std::uint8_t, 4>> broadcast;
  };
  const std::vector<Case> cases = {
      {{192, 168, 1, 20}, {255, 255, 255, 0}, std::array<std::uint8_t, 4>{192, 168, 1, 255}},
      {{10, 1, 2, 3}, {255, 0, 0, 0}, std::array<std::uint8_t, 4>{10, 255, 255, 255}},
      {{192, 168, 1, 20}, {255, 255, 255, 252}, std::array<std::uint8_t, 4>{192, 168, 1, 23}},
      {{192, 168, 1, 20}, {255, 255, 255, 254}, std::nullopt},
      {{192, 168, 1, 20}, {255, 255, 255, 255}, std::nullopt},
      {{10, 1, 2, 3}, {254, 0, 0, 0}, std::nullopt},
      {{10, 1, 2, 3}, {255, 0, 255, 0}, std::nullopt},
      {{172, 32, 0, 1}, {255, 255, 0, 0}, std::nullopt},
      {{203, 0, 113, 7}, {255, 255, 255, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(private_broadcast(c.addr, c.mask), c.broadcast) << int(c.addr[0]) << "." << int(c.addr[3]);
}

}  // namespace
}  // namespace kestrune::app::inventory::testing
