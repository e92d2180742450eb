// Installations over a bad network: a lossy relay between client and installd, and a server
// that dies in the middle of a package.
#include <gtest/gtest.h>

#include <string>

#include "tests/sandbox/net_server_fixture.h"

namespace {

const std::string CLIENT_MAC = "02:00:00:00:00:01";

class NetFaults : public InstalldTest {
protected:
  void SetUp() override {
    InstalldTest::SetUp();
    if (HasFatalFailure()) return;
    client = lab.addNamespace("c");
    ASSERT_FALSE(client.empty());
    ASSERT_TRUE(addNetClient(root));
    ASSERT_TRUE(root.makeDir("/out"));
  }
  SandboxOptions clientRun(const std::vector<std::string>& args, int timeoutMs) {
    return netClientOptions(root, client, args, timeoutMs);
  }
  TestRoot root{"netfault"};
  std::string client;
  pid_t serverPid = -1;
};

// The relay loses 10 % of the frames and copies and delays 5 % each. Every loss costs the
// client a one-second time-out, so the size is modest by default; NET_FAULT_BYTES=20971520
// runs the full 20 MB (about twenty minutes).
TEST_F(NetFaults, TransferThroughALossyWireArrivesWhole) {
  size_t bytes = 1 << 20;
  if (const char* wanted = getenv("NET_FAULT_BYTES")) bytes = strtoul(wanted, nullptr, 10);
  std::string relay = lab.addNamespace("r");
  ASSERT_FALSE(relay.empty());
  // Jumbo frames: one datagram is one frame, so a set share of frames is that share of packets.
  ASSERT_TRUE(lab.link(client, "eth0", CLIENT_MAC, relay, "r0", "02:00:00:00:0e:01", false));
  ASSERT_TRUE(lab.link(relay, "r1", "02:00:00:00:0e:02", server, "s0", "02:00:00:00:0f:01"));
  for (const std::string& command :
       {"ip -n " + client + " link set eth0 mtu 9000", "ip -n " + relay + " link set r0 mtu 9000",
        "ip -n " + relay + " link set r1 mtu 9000", "ip -n " + server + " link set s0 mtu 9000"})
    ASSERT_EQ(NetLab::sh(command), 0) << command;
  std::string relayLog = config.dir + ".relay";
  lab.spawnIn(relay, {TestRoot::buildDir() + "/drivers/driver_net_relay", "r0", "r1", "4242",
                      "10", "5", "5"}, relayLog);
  std::string content = patternBytes(bytes, 7);
  ASSERT_TRUE(config.put("files/system.qpk", content));
  ASSERT_TRUE(config.put("files/autorun.scr", "set system name\n"));
  ASSERT_TRUE(config.put("clients/default", "file system.qpk\nfile autorun.scr\n"));
  startServer("s0");
  // About one lost exchange in five, a second each: a generous limit of 0.4 s per block.
  int timeout = static_cast<int>(60000 + bytes / MAX_DATA * 400);
  SandboxResult r = runSandbox(clientRun({"files", "/out"}, timeout));
  lab.killChild(lab.children.front(), SIGTERM);  // the relay prints its counts
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << config.log();
  EXPECT_NE(r.output.find("end of files\nterminated\n"), std::string::npos) << r.output;
  EXPECT_TRUE(root.readFile("/out/system.qpk") == content);
  EXPECT_EQ(root.readFile("/out/autorun.scr"), "set system name\n");
  std::string counts = readHostFile(relayLog);
  unlink(relayLog.c_str());
  RecordProperty("relay", counts);
  std::cout << "relay: " << counts;
  EXPECT_EQ(counts.find("dropped=0 "), std::string::npos) << counts;
  EXPECT_EQ(counts.find("duplicated=0 "), std::string::npos) << counts;
}

TEST_F(NetFaults, ServerDyingInAPackageEndsTheChildsInput) {
  ASSERT_TRUE(lab.link(client, "eth0", CLIENT_MAC, server, "s0", "02:00:00:00:0f:01", false));
  // A real package, big enough that the server can be killed while it streams.
  std::string source = config.dir + "/source";
  ASSERT_EQ(NetLab::sh("mkdir -p " + source + "/opt"), 0);
  ASSERT_TRUE(writeHostFile(source + "/opt/blob", patternBytes(40 << 20, 9)));
  ASSERT_EQ(NetLab::sh(TestRoot::buildDir() + "/qpk build --name big --version 1 --compress none " +
                       source + " " + config.dir + "/files/big.qpk >/dev/null"), 0);
  ASSERT_TRUE(config.put("clients/default", "file big.qpk\n"));
  ASSERT_TRUE(root.makeDir("/inst"));
  serverPid = startServer("s0");
  Sandbox sandbox(clientRun({"packages", "/inst"}, 90000));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  ASSERT_TRUE(sandbox.waitFor("package big.qpk", 20000)) << sandbox.output() << config.log();
  usleep(100000);
  lab.killChild(serverPid, SIGKILL);
  ASSERT_EQ(config.log().find("sent big.qpk"), std::string::npos) << "killed too late";
  SandboxResult r = sandbox.wait(80000);
  EXPECT_TRUE(r.exited && r.exitCode == 1) << r.output;
  EXPECT_NE(r.output.find("\nFATAL ERROR: bad network connection\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("stream failed toolPid=-1 children=none\n"), std::string::npos)
      << r.output;
  EXPECT_FALSE(root.exists("/inst/opt/blob"));  // a package cut short is not installed
}

}  // namespace
