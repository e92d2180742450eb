// The protocol client in the sandbox against a scripted peer that misbehaves on purpose.
#include <gtest/gtest.h>

#include <string>
#include <sys/utsname.h>

#include "netinstall/interfaces.h"
#include "sandbox/sandbox.h"
#include "tests/sandbox/net_lab.h"

namespace {

const char* CLIENT_MAC = "02:00:00:00:00:01";
const unsigned char CLIENT[6] = {2, 0, 0, 0, 0, 1};
const unsigned char SERVER[6] = {2, 0, 0, 0, 1, 1};
const unsigned char OTHER[6] = {2, 0, 0, 0, 1, 2};
const unsigned char ZERO[6] = {0, 0, 0, 0, 0, 0};

// The test's side of the wire: builds packets by hand and reads the client's.
class Peer {
public:
  explicit Peer(int fd) : fd(fd) {}
  bool send(const unsigned char* from, const unsigned char* to, uint16_t sequence, uint16_t ack,
            const std::string& data) {
    NetPacket p;
    p.clear();
    memcpy(p.source(), from, 6);
    memcpy(p.destination(), to, 6);
    p.setField(OFF_LENGTH, static_cast<uint16_t>(data.size()));
    p.setField(OFF_SEQUENCE, sequence);
    p.setField(OFF_ACK, ack);
    memcpy(p.data(), data.data(), data.size());
    return broadcastFrom(fd, p.bytes, HEADER_SIZE + data.size());
  }
  // The next packet from the client carrying tag (others are counted and skipped).
  // The next packet of the client with this tag within timeoutMs in all: a client that keeps
  // sending something else must not hold the test for ever.
  bool next(const char* tag, NetPacket& packet, int timeoutMs = 5000) {
    int64_t deadline = nowMicros() + (int64_t)timeoutMs * 1000;
    for (;;) {
      int64_t left = (deadline - nowMicros()) / 1000;
      if (left <= 0) return false;
      int n = receiveWithin(fd, packet, (int)left);
      if (n < 0) return false;
      if (n >= static_cast<int>(HEADER_SIZE) && memcmp(packet.source(), CLIENT, 6) == 0 &&
          packet.hasTag(tag))
        return true;
    }
  }
  std::string text(const NetPacket& p) {
    return std::string(reinterpret_cast<const char*>(p.data()), p.dataLength());
  }
  int fd;
};

class NetProtocol : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(addNetClient(root));
    client = lab.addNamespace("c");
    peerNs = lab.addNamespace("p");
    ASSERT_FALSE(client.empty());
    ASSERT_FALSE(peerNs.empty());
    // Both ends up before the client starts: the peer's first answer, sent the moment the
    // client's first broadcast arrives, must not fall into a queue the kernel has not set up.
    ASSERT_TRUE(lab.link(client, "eth0", CLIENT_MAC, peerNs, "p0", "02:00:00:00:01:01"));
    ASSERT_TRUE(lab.waitCarrier(peerNs, "p0"));
    int fd = lab.socketIn(peerNs, "p0", 5000);
    ASSERT_GE(fd, 0);
    peer = new Peer(fd);
  }
  void TearDown() override { delete peer; }
  SandboxOptions options(const std::vector<std::string>& args) {
    return netClientOptions(root, client, args);
  }
  TestRoot root{"netproto"};
  NetLab lab;
  std::string client, peerNs;
  Peer* peer = nullptr;
};

TEST_F(NetProtocol, DriverBundleReadInBlocksDespiteAMisbehavingNetwork) {
  Sandbox sandbox(options({"drivers"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  NetPacket p;
  ASSERT_TRUE(peer->next("DRVR", p));
  utsname system;
  uname(&system);
  EXPECT_EQ(peer->text(p), std::string("DRVR\n") + system.release + '\0');
  EXPECT_EQ(p.sequence(), 1);
  EXPECT_EQ(p.acknowledgement(), 0);
  EXPECT_TRUE(isZeroAddress(p.destination()));
  // Addressed to another client: dropped, so the client asks again in its next window.
  peer->send(SERVER, OTHER, 1, 0, "OFDR");
  ASSERT_TRUE(peer->next("DRVR", p));
  // Two servers answer; the first one read wins.
  peer->send(SERVER, CLIENT, 1, 0, "OFDR");
  peer->send(OTHER, CLIENT, 1, 0, "OFDR");
  ASSERT_TRUE(peer->next("RETR", p));
  EXPECT_EQ(0, memcmp(p.destination(), SERVER, 6));
  EXPECT_EQ(p.sequence(), 1);
  EXPECT_EQ(p.acknowledgement(), 1);
  peer->send(OTHER, CLIENT, 2, 1, "FILE\nwrong\n1\n");      // the other server: dropped
  peer->send(SERVER, CLIENT, 2, 1, "FILE\ndrivers\n10000\n");
  ASSERT_TRUE(peer->next("RETR", p));
  EXPECT_EQ(p.sequence(), 2);
  std::string block(4076, 'x');
  peer->send(SERVER, CLIENT, 4, 2, block);  // skips a number: dropped
  peer->send(SERVER, CLIENT, 3, 2, block);
  peer->send(SERVER, CLIENT, 3, 2, block);  // the same reply twice: dropped
  ASSERT_TRUE(peer->next("RETR", p));
  EXPECT_EQ(p.sequence(), 3);
  peer->send(SERVER, CLIENT, 4, 3, block);
  ASSERT_TRUE(peer->next("RETR", p));
  EXPECT_EQ(p.sequence(), 4);
  // Silence: the client repeats the very same request a second later.
  NetPacket again;
  ASSERT_TRUE(peer->next("RETR", again));
  EXPECT_EQ(again.sequence(), 4);
  EXPECT_EQ(0, memcmp(again.bytes, p.bytes, HEADER_SIZE + 4));
  peer->send(SERVER, CLIENT, 5, 4, std::string(1848, 'y'));
  ASSERT_TRUE(peer->next("RETR", p));
  peer->send(SERVER, CLIENT, 6, 5, "");
  SandboxResult r = sandbox.wait(15000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_EQ(r.output, "server=02:00:00:00:01:01\nread 4076\nread 4076\nread 1848\nread 0\n");
}

TEST_F(NetProtocol, OfferToEveryoneUsesUpTheWindowAndFirstServerWins) {
  Sandbox sandbox(options({"connect"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  NetPacket p;
  ASSERT_TRUE(peer->next("DSCV", p));
  EXPECT_EQ(peer->text(p), std::string("DSCV\nA\n\nlabel\ni386\n") + '\0');
  // An offer to 00:00:00:00:00:00 is no answer, but it takes sequence 1 of this window...
  peer->send(SERVER, ZERO, 1, 0, "OFFR\nto everyone\n");
  // ...so a correct offer in the same window is refused.
  peer->send(SERVER, CLIENT, 1, 0, "OFFR\nlate\n");
  ASSERT_TRUE(peer->next("DSCV", p));
  peer->send(SERVER, CLIENT, 1, 0, "OFFR\nfirst\nkeep\n");
  peer->send(OTHER, CLIENT, 1, 0, "OFFR\nsecond\n");
  ASSERT_TRUE(peer->next("YACK", p));
  EXPECT_EQ(peer->text(p), "YACK\n");
  EXPECT_EQ(0, memcmp(p.destination(), SERVER, 6));
  peer->send(OTHER, CLIENT, 2, 1, "OKAY");  // the loser answering: dropped, YACK repeats
  ASSERT_TRUE(peer->next("YACK", p));
  peer->send(SERVER, CLIENT, 2, 1, "OKAY");
  SandboxResult r = sandbox.wait(15000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_EQ(r.output, "offer=first keep=1 server=02:00:00:00:01:01\n");
}

TEST_F(NetProtocol, FiveUnansweredConfirmationsLeadToANewDiscovery) {
  Sandbox sandbox(options({"connect"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  NetPacket p;
  ASSERT_TRUE(peer->next("DSCV", p));
  peer->send(SERVER, CLIENT, 1, 0, "OFFR\nthe line\nkeep\n");
  int yacks = 0;
  for (;;) {
    int n = receiveWithin(peer->fd, p, 3000);
    ASSERT_GE(n, 0) << "the client fell silent";
    if (p.hasTag("YACK")) {
      yacks++;
      EXPECT_EQ(p.sequence(), 1);
      continue;
    }
    if (p.hasTag("DSCV")) break;
  }
  EXPECT_EQ(yacks, 5);
  // The accepted line travels as field B of the new discovery.
  EXPECT_EQ(peer->text(p), std::string("DSCV\nA\nthe line\nlabel\ni386\n") + '\0');
  peer->send(SERVER, CLIENT, 1, 0, "OFFR\nnew\n");
  ASSERT_TRUE(peer->next("YACK", p));
  peer->send(SERVER, CLIENT, 2, 1, "OKAY");
  SandboxResult r = sandbox.wait(15000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_EQ(r.output, "offer=new keep=0 server=02:00:00:00:01:01\n");  // keep overwritten
}

// Up to the final wait: offer, confirmation and start.
static void throughStart(Peer* peer) {
  NetPacket p;
  ASSERT_TRUE(peer->next("DSCV", p));
  peer->send(SERVER, CLIENT, 1, 0, "OFFR\nx\n");
  ASSERT_TRUE(peer->next("YACK", p));
  peer->send(SERVER, CLIENT, 2, 1, "OKAY");
  ASSERT_TRUE(peer->next("STRT", p));
  peer->send(SERVER, CLIENT, 3, 2, "OKAY");
}

TEST_F(NetProtocol, TerminationOnlyFromTheServer) {
  Sandbox sandbox(options({"finish"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  throughStart(peer);
  NetPacket p;
  ASSERT_TRUE(peer->next("WTRM", p));
  EXPECT_EQ(p.sequence(), 3);
  peer->send(OTHER, CLIENT, 4, 3, "TERM");  // another host: ignored
  NetPacket again;
  ASSERT_TRUE(peer->next("WTRM", again));
  EXPECT_EQ(again.sequence(), 3);
  EXPECT_FALSE(sandbox.waitFor("terminated", 100));
  peer->send(SERVER, CLIENT, 4, 3, "TERM");
  SandboxResult r = sandbox.wait(15000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_EQ(r.output, "offer=x keep=0 server=02:00:00:00:01:01\nstart=1\nterminated\n");
}

TEST_F(NetProtocol, AKeyEndsTheFinalWait) {
  Sandbox sandbox(options({"finish"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  throughStart(peer);
  NetPacket p;
  ASSERT_TRUE(peer->next("WTRM", p));
  ASSERT_TRUE(peer->next("WTRM", p));
  sandbox.send("x");
  SandboxResult r = sandbox.wait(15000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_NE(r.output.find("terminated\n"), std::string::npos) << r.output;
}

TEST_F(NetProtocol, InterfaceTableRebuiltAtTheSixtiethBroadcast) {
  Sandbox sandbox(options({"rescan"}));
  ASSERT_TRUE(sandbox.start()) << sandbox.error();
  ASSERT_TRUE(sandbox.waitFor("ready", 20000)) << sandbox.output();
  EXPECT_NE(sandbox.output().find("count=1 after=59\n"), std::string::npos) << sandbox.output();
  // A card that appears now is taken in by the rebuild, and the 60th broadcast goes out on it.
  ASSERT_TRUE(lab.link(client, "eth1", "02:00:00:00:00:02", peerNs, "p1", "02:00:00:00:01:03", false));
  int p1 = lab.socketIn(peerNs, "p1", 5000);
  ASSERT_GE(p1, 0);
  sandbox.send("go\n");
  NetPacket p;
  bool seen = false;
  while (receiveWithin(p1, p, 3000) >= 0)
    if (p.hasTag("DRVR") && p.source()[5] == 2) seen = true;
  EXPECT_TRUE(seen);
  SandboxResult r = sandbox.wait(15000);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_NE(r.output.find("count=2 after=0\n"), std::string::npos) << r.output;
}

}  // namespace
