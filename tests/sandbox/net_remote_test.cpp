// Whole remote installations: the installer as init in the sandbox, installd in a neighbouring
// namespace, a loop-device disk; afterwards the disk is read back.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <string>

#include "tests/sandbox/disk_support.h"
#include "tests/sandbox/net_server_fixture.h"

namespace {

const std::string CLIENT_MAC = "02:00:00:00:00:01";

class NetRemote : public InstalldTest {
protected:
  void SetUp() override {
    InstalldTest::SetUp();
    // Stops on a fatal failure in the base setup, so nothing is built on a half-made server.
    if (HasFatalFailure()) return;
    // The output expects this server MAC in upper case, as "02:00:00:00:0F:01".
    client = addClient("c", CLIENT_MAC, "s0");  // the server's end: 02:00:00:00:0f:01
    ASSERT_FALSE(client.empty());
    ASSERT_TRUE(addNetInstallSystem(root, disk));

    // The driver bundle goes into the installation system itself, below its module folder.
    release = kernelRelease();
    ASSERT_TRUE(package("drivers", {{"lib/modules/" + release + "/extra/net-marker", "bundle\n"}},
                        "drivers/" + release));
    ASSERT_TRUE(package("system", {{"etc/issue", "Varnholt router\n"}, {"etc/rc.d/version", "7\n"}},
                        "files/system.qpk"));
    // 150000 bytes of pattern 5, compared byte for byte on the mounted disk.
    ASSERT_TRUE(package("web", {{"opt/web/index.html", patternBytes(150000, 5)}},
                        "files/web.qpk"));
    // An empty autorun script: the test expects an empty /empty in the root and no
    // /mnt/autorun.scr.
    ASSERT_TRUE(config.put("files/autorun.scr", ""));
    ASSERT_TRUE(config.put("files/network.scr", "ip=10.0.0.1\n"));
  }
  // Unmounts before the base teardown; mounted is set only by mountInstalled, so a test that never
  // mounts skips this.
  void TearDown() override {
    if (!mounted.empty()) {
      umount(mounted.c_str());
      rmdir(mounted.c_str());
    }
    InstalldTest::TearDown();
  }
  // Builds each file under config.dir/src-<name>, making its parent folders, then runs qpk build
  // into config.dir/target; false on the first failed write or a non-zero exit.
  bool package(const std::string& name, std::vector<std::pair<std::string, std::string>> files,
               const std::string& target) {
    std::string source = config.dir + "/src-" + name;
    for (auto& f : files) {
      std::string path = source + "/" + f.first;
      // Every path contains the '/' after source, so rfind always finds a parent folder.
      NetLab::sh("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
      if (!writeHostFile(path, f.second)) return false;
    }
    return NetLab::sh(TestRoot::buildDir() + "/qpk build --name " + name + " --version 1 " +
                      source + " " + config.dir + "/" + target + " >/dev/null") == 0;
  }
  SandboxOptions installer() {
    SandboxOptions o;
    o.root = root.path();
    o.argv = {"/sbin/init"};
    o.netns = client;
    o.timeoutMs = 120000;
    return o;
  }
  // The installed system's root partition, mounted read-only on the host.
  std::string mountInstalled() {
    // Kept in mounted so TearDown can unmount it even when a later assertion stops the test.
    mounted = mountRootPartition(disk, "net");
    return mounted;
  }
  TestRoot root{"netremote"};
  // 100ULL << 20 is 104857600 bytes.
  LoopImage disk{100ULL << 20};
  std::string client, release, mounted;
};

TEST_F(NetRemote, InstallsEverythingAndTheServerEndsIt) {
  ASSERT_TRUE(config.put("clients/default",
                         "offer remote test\nfile system.qpk\nfile web.qpk\nfile autorun.scr\n"
                         "file network.scr\n"));
  startServer("s0");
  SandboxResult r = runSandbox(installer());
  EXPECT_TRUE(r.restarted()) << r.output << config.log();
  const std::string& out = r.output;
  // Each line is searched on its own, so their order is not checked.
  for (const char* line : {"mac-address: 02:00:00:00:00:01\n", "\nWaiting for drivers...\n",
                           "Retrieving drivers...\n", "Loading drivers\n",
                           "disk label: varnholt\n", "\nWaiting for installation server...\n",
                           "Found server at 02:00:00:00:0F:01\n", "Writing configuration...\n",
                           "\nSoftware installed.\nPress ENTER to reboot\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("FATAL ERROR"), std::string::npos) << out;
  // NET_SHOW prints the installer output and server log even when the test passes.
  if (getenv("NET_SHOW")) std::cout << out << config.log();

  // The bundle landed in the installation system, the empty script as /empty.
  EXPECT_EQ(root.readFile("/lib/modules/" + release + "/extra/net-marker"), "bundle\n");
  EXPECT_TRUE(root.exists("/empty"));
  EXPECT_EQ(root.readFile("/empty"), "");

  std::string installed = mountInstalled();
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(readHostFile(installed + "/etc/issue"), "Varnholt router\n");
  EXPECT_TRUE(readHostFile(installed + "/opt/web/index.html") == patternBytes(150000, 5));
  EXPECT_EQ(readHostFile(installed + "/network.scr"), "ip=10.0.0.1\n");
  EXPECT_FALSE(root.exists("/mnt/autorun.scr"));
  // Each package recorded in the new system's database, the bundle in the installation system's.
  EXPECT_TRUE(root.exists("/var/pdb/drivers"));
  for (const char* name : {"system", "web"}) {
    struct stat record;
    EXPECT_EQ(stat((installed + "/var/pdb/" + name).c_str(), &record), 0) << name;
  }
  struct stat marker;
  ASSERT_EQ(stat((installed + "/CDINSTALL").c_str(), &marker), 0);
  // & 07777 drops the file-type bits, so the mode must be exactly 0600.
  EXPECT_EQ(marker.st_mode & 07777, 0600u);
  EXPECT_EQ(marker.st_size, 0);
  std::string log = config.log();
  // Four: system.qpk, web.qpk, autorun.scr and network.scr.
  EXPECT_NE(log.find("installation complete: 4 files"), std::string::npos) << log;
}

TEST_F(NetRemote, AKeyEndsTheWaitWhenTheServerHoldsOn) {
  // With "hold" the server sends no TERM, so only a key can end the wait.
  ASSERT_TRUE(config.put("clients/default", "hold\nfile system.qpk\n"));
  startServer("s0");
  Sandbox sandbox(installer());
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  ASSERT_TRUE(sandbox.waitFor("Press ENTER to reboot\n", 90000)) << sandbox.output() << config.log();
  // 1.5 seconds without "Rebooting" show the client is still waiting; then any key, here "x".
  EXPECT_FALSE(sandbox.waitFor("Rebooting", 1500));  // no TERM comes: still waiting
  sandbox.send("x");
  SandboxResult r = sandbox.wait(20000);
  EXPECT_TRUE(r.restarted()) << r.output;
}

TEST_F(NetRemote, ANameClimbingOutOfTheNewRootIsRefused) {
  // The FATAL message below names ../../escape.scr, the first name on this line.
  ASSERT_TRUE(config.put("clients/default", "file system.qpk\nfile ../../escape.scr network.scr\n"));
  startServer("s0");
  SandboxResult r = runSandbox(installer());
  EXPECT_NE(r.output.find("\nFATAL ERROR: refused file name from server: ../../escape.scr\n"),
            std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Software installed."), std::string::npos);
  EXPECT_FALSE(root.exists("/escape.scr"));
  EXPECT_FALSE(root.exists("/../escape.scr"));
}

}  // namespace
