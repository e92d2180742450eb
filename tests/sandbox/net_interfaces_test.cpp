// Interfaces and their sockets, seen from a client in the sandbox joined to a namespace of the test.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"
#include "tests/sandbox/net_lab.h"

namespace {

// Each test gets a fresh root with the client driver at /bin/client and an empty namespace "c"
// that the sandbox joins; NetLab deletes the namespaces and sockets again, even after a failed
// assertion.
class NetInterfaces : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(addNetClient(root));
    client = lab.addNamespace("c");
    ASSERT_FALSE(client.empty());
  }
  SandboxOptions clientRun(const std::vector<std::string>& args) {
    // One 40-second limit for every run, so KeyWinsOverWaitingDatagram's time-out line must come
    // well inside it.
    return netClientOptions(root, client, args, 40000);
  }
  TestRoot root{"netif"};
  NetLab lab;
  std::string client;
};

// A namespace with only loopback makes "list" print count=0; the exit code is not checked here.
TEST_F(NetInterfaces, OnlyLoopbackGivesNone) {
  SandboxResult r = runSandbox(clientRun({"list"}));
  EXPECT_TRUE(r.exited) << r.error << r.output;
  EXPECT_NE(r.output.find("count=0\n"), std::string::npos) << r.output;
}

TEST_F(NetInterfaces, BroughtUpPromiscuousAndAddressKeptOrZero) {
  std::string peer = lab.addNamespace("p");
  // The client's ends stay down (upA false), so the ",UP" checked below must come from the client
  // itself.
  ASSERT_TRUE(lab.link(client, "eth0", "02:00:00:00:00:01", peer, "p0", "02:00:00:00:01:01", false));
  ASSERT_TRUE(lab.link(client, "eth1", "02:00:00:00:00:02", peer, "p1", "02:00:00:00:01:02", false));
  // Only eth1 gets an IPv4 address before the client starts: it must survive, while eth0 must show
  // none.
  ASSERT_EQ(NetLab::sh("ip -n " + client + " addr add 10.9.0.2/24 dev eth1"), 0);
  Sandbox sandbox(clientRun({"list"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  // The flags are read between "ready" and the "done" sent below, while the client still holds the
  // interfaces.
  ASSERT_TRUE(sandbox.waitFor("ready", 10000)) << sandbox.output();
  EXPECT_NE(sandbox.output().find("count=2\nmac=02:00:00:00:00:01\nmac=02:00:00:00:00:02\n"),
            std::string::npos) << sandbox.output();
  for (const char* name : {"eth0", "eth1"}) {
    // The lab's tag is in the file name, so two test runs at once do not share one file.
    std::string flags = "/tmp/netif-" + lab.tag + "-flags";
    NetLab::sh("ip -n " + client + " link show " + name + " > " + flags);
    NetLab::sh("ip -n " + client + " -4 addr show dev " + name + " >> " + flags);
    FILE* f = fopen(flags.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[2048] = "";
    // At most 2047 bytes are kept, so the text stays nul-terminated for the searches below.
    size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = 0;
    fclose(f);
    unlink(flags.c_str());
    std::string shown(text);
    EXPECT_NE(shown.find("PROMISC"), std::string::npos) << name << shown;
    // ",UP" matches the UP flag in the list, not the "UP" inside LOWER_UP.
    EXPECT_NE(shown.find(",UP"), std::string::npos) << name << shown;
    if (std::string(name) == "eth1")
      EXPECT_NE(shown.find("inet 10.9.0.2/24"), std::string::npos) << shown;
    else
      EXPECT_EQ(shown.find("inet "), std::string::npos) << shown;  // 0.0.0.0 is no address
  }
  sandbox.send("done\n");
  SandboxResult r = sandbox.wait(10000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
}

TEST_F(NetInterfaces, EachSocketSeesOnlyItsOwnInterface) {
  std::string peer = lab.addNamespace("p");
  ASSERT_TRUE(lab.link(client, "eth0", "02:00:00:00:00:01", peer, "p0", "02:00:00:00:01:01", false));
  ASSERT_TRUE(lab.link(client, "eth1", "02:00:00:00:00:02", peer, "p1", "02:00:00:00:01:02", false));
  int p0 = lab.socketIn(peer, "p0", 5000);
  int p1 = lab.socketIn(peer, "p1", 5000);
  // Same interface as p0 but source port 5001; its datagram still goes to port 5000, and the
  // client reports it with n=-1.
  int p0other = lab.socketIn(peer, "p0", 5001);
  ASSERT_GE(p0, 0);
  ASSERT_GE(p1, 0);
  ASSERT_GE(p0other, 0);
  Sandbox sandbox(clientRun({"listen", "2500"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  ASSERT_TRUE(sandbox.waitFor("ready", 10000)) << sandbox.output();
  // Waited for only after "ready": frames sent before the veth queue exists are dropped.
  ASSERT_TRUE(lab.waitCarrier(peer, "p0"));
  ASSERT_TRUE(lab.waitCarrier(peer, "p1"));
  std::string big(5000, 'D');
  EXPECT_TRUE(broadcastFrom(p0, "A-on-the-first", 14));
  // The pauses keep the datagrams of both interfaces in send order, which the exact output below
  // depends on.
  usleep(100000);
  EXPECT_TRUE(broadcastFrom(p1, "B-on-the-second", 15));
  usleep(100000);
  EXPECT_TRUE(broadcastFrom(p0other, "C-from-5001", 11));
  usleep(100000);
  // 5000 bytes are sent, yet the expected line shows n=4096.
  EXPECT_TRUE(broadcastFrom(p1, big.data(), big.size()));
  SandboxResult r = sandbox.wait(10000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  const std::string expected =
      "count=2\nready\n"
      "iface=0 n=14 port=5000 first=A\n"
      "iface=1 n=15 port=5000 first=B\n"
      "iface=0 n=-1 port=5001 first=-\n"
      "iface=1 n=4096 port=5000 first=D\n";
  // An exact match: any extra, missing or reordered line fails.
  EXPECT_EQ(r.output, expected);
}

TEST_F(NetInterfaces, KeyWinsOverWaitingDatagram) {
  std::string peer = lab.addNamespace("p");
  ASSERT_TRUE(lab.link(client, "eth0", "02:00:00:00:00:01", peer, "p0", "02:00:00:00:01:01", false));
  int p0 = lab.socketIn(peer, "p0", 5000);
  ASSERT_GE(p0, 0);
  Sandbox sandbox(clientRun({"key"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  ASSERT_TRUE(sandbox.waitFor("ready", 10000)) << sandbox.output();
  ASSERT_TRUE(lab.waitCarrier(peer, "p0"));
  // The datagram is already waiting when the key arrives, yet the key is reported first as -2.
  EXPECT_TRUE(broadcastFrom(p0, "datagram", 8));
  sandbox.send("k");
  SandboxResult r = sandbox.wait(40000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  // The key first (left unread), then the datagram, then the time-out.
  EXPECT_EQ(r.output, "ready\nfirst=-2\nsecond=8\nthird=-1\n");
}

}  // namespace
