// A hostile installation server against the real installer: the installer runs as init of a
// remote installation in the sandbox, and the test itself is the server, answering from a
// neighbouring namespace with names that climb out, sizes that lie, blocks longer than they
// say, floods of foreign datagrams and replies from a third hardware address. Every run must end
// with the installer's own message, nothing written outside the new root.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "netinstall/interfaces.h"
#include "tests/sandbox/disk_support.h"
#include "tests/sandbox/net_server_fixture.h"

namespace {

const std::string CLIENT_MAC = "02:00:00:00:00:01";
const std::string SERVER_MAC = "02:00:00:00:0f:01";
const unsigned char CLIENT[6] = {2, 0, 0, 0, 0, 1};
const unsigned char SERVER[6] = {2, 0, 0, 0, 0x0f, 1};
const unsigned char THIRD[6] = {2, 0, 0, 0, 0x0e, 7};
const unsigned char ZERO[6] = {0, 0, 0, 0, 0, 0};

// One file as the server announces it: the FILE data as sent, and the bytes of its blocks.
struct Offered {
  std::string header;
  std::string content;
};

Offered file(const std::string& name, const std::string& content) {
  return {"FILE\n" + name + "\n" + std::to_string(content.size()) + "\n", content};
}
Offered fileSized(const std::string& name, const std::string& size, const std::string& content) {
  return {"FILE\n" + name + "\n" + size + "\n", content};
}

// The server's side, driven by what the installer sends. Replies follow the protocol; the hook
// may send hostile datagrams before each reply (piece = index of the reply among the pieces of
// the file list, -1 for anything else).
class HostileServer {
public:
  HostileServer(int fd, int otherPortFd) : fd(fd), otherPortFd(otherPortFd) {}

  void setDrivers(const std::string& bundle) { drivers = pieces({file("drivers", bundle)}); }
  void setFiles(const std::vector<Offered>& offered) { files = pieces(offered); }

  // Reads and answers whatever the client sent within waitMs.
  void serve(int waitMs) {
    NetPacket p;
    int n = receiveWithin(fd, p, waitMs);
    while (n >= 0) {
      if (n >= static_cast<int>(HEADER_SIZE) && memcmp(p.source(), CLIENT, 6) == 0 &&
          static_cast<unsigned>(n) == HEADER_SIZE + p.dataLength())
        answer(p);
      n = receiveWithin(fd, p, 0);
    }
  }

  bool send(const unsigned char* from, const unsigned char* to, uint16_t sequence, uint16_t ack,
            const std::string& data, int announced = -1, int socket = -1) {
    std::string bytes(HEADER_SIZE, '\0');
    NetPacket header;
    header.clear();
    memcpy(header.source(), from, 6);
    memcpy(header.destination(), to, 6);
    header.setField(OFF_LENGTH, static_cast<uint16_t>(announced < 0 ? data.size() : announced));
    header.setField(OFF_SEQUENCE, sequence);
    header.setField(OFF_ACK, ack);
    memcpy(&bytes[0], header.bytes, HEADER_SIZE);
    bytes += data;
    return broadcastFrom(socket < 0 ? fd : socket, bytes.data(), bytes.size());
  }

  std::function<void(HostileServer&, int piece, uint16_t sequence, uint16_t ack)> beforeReply;
  // Pieces answered with nothing at all from this index on (a server gone quiet).
  int silentFrom = -1;
  int fd, otherPortFd;
  unsigned requests = 0;
  bool sawWaitForTermination = false;

private:
  static std::vector<std::string> pieces(const std::vector<Offered>& offered) {
    std::vector<std::string> list;
    for (const Offered& f : offered) {
      list.push_back(f.header);
      for (size_t at = 0; at < f.content.size(); at += MAX_DATA)
        list.push_back(f.content.substr(at, MAX_DATA));
      list.push_back("");
    }
    list.push_back("DONE");
    return list;
  }

  void reply(const std::string& data, uint16_t ack, int piece) {
    if (beforeReply) beforeReply(*this, piece, static_cast<uint16_t>(sequence + 1), ack);
    sequence++;
    last = data;
    lastAck = ack;
    send(SERVER, CLIENT, sequence, ack, data);
  }

  bool silent() const { return inFiles && silentFrom >= 0 && static_cast<int>(next) >= silentFrom; }

  void answer(const NetPacket& p) {
    std::string data(reinterpret_cast<const char*>(p.data()), p.dataLength());
    if (isZeroAddress(p.destination())) {
      // A broadcast opens a new conversation; the answer is sequence 1.
      sequence = 0;
      lastRequest = 0;
      inFiles = p.hasTag("DSCV");
      next = 0;
      if (p.hasTag("DRVR")) reply("OFDR", 0, -1);
      if (p.hasTag("DSCV")) reply("OFFR\nhostile server\n", 0, -1);
      return;
    }
    if (memcmp(p.destination(), SERVER, 6) != 0) return;
    requests++;
    if (p.sequence() == lastRequest) {  // a repeated request: the same reply again
      if (silent()) {
        if (beforeReply) beforeReply(*this, static_cast<int>(next), sequence + 1, p.sequence());
        return;
      }
      send(SERVER, CLIENT, sequence, lastAck, last);
      return;
    }
    if (p.sequence() != lastRequest + 1) return;
    lastRequest = p.sequence();
    if (p.hasTag("RETR")) {
      std::vector<std::string>& list = inFiles ? files : drivers;
      if (next >= list.size()) return;
      if (silent()) {
        if (beforeReply) beforeReply(*this, static_cast<int>(next), sequence + 1, p.sequence());
        return;
      }
      int piece = inFiles ? static_cast<int>(next) : -1;
      reply(list[next++], p.sequence(), piece);
    } else if (p.hasTag("WTRM")) {
      sawWaitForTermination = true;
      reply("TERM", p.sequence(), -1);
    } else {
      reply("OKAY", p.sequence(), -1);
    }
  }

  std::vector<std::string> drivers, files;
  size_t next = 0;
  bool inFiles = false;
  uint16_t sequence = 0, lastRequest = 0, lastAck = 0;
  std::string last;
};

// Paths of the installation system's root that an installation may change: the driver bundle
// and its record, "/empty", and what the sandbox itself puts in place.
bool mayChange(const std::string& line) {
  for (const char* prefix : {"/empty ", "/lib", "/var", "/dev", "/proc", "/tmp", "/mnt ", ". "})
    if (line.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

std::set<std::string> manifest(const std::string& top) {
  std::vector<std::string> lines;
  manifestOf(top, "", lines);
  std::set<std::string> kept;
  for (const std::string& line : lines)
    if (!mayChange(line)) kept.insert(line);
  return kept;
}

class HardenServer : public ::testing::Test {
protected:
  void SetUp() override {
    client = lab.addNamespace("hc");
    peer = lab.addNamespace("hp");
    ASSERT_FALSE(client.empty());
    ASSERT_FALSE(peer.empty());
    ASSERT_TRUE(lab.link(client, "eth0", CLIENT_MAC, peer, "p0", SERVER_MAC, false));
    int fd = lab.socketIn(peer, "p0", 5000);
    int other = lab.socketIn(peer, "p0", 5001);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    server = new HostileServer(fd, other);
    ASSERT_TRUE(addNetInstallSystem(root, disk));
    std::string bundle;
    ASSERT_TRUE(package("drivers", {{"lib/modules/" + kernelRelease() + "/extra/marker", "x\n"}},
                        bundle));
    server->setDrivers(bundle);
    ASSERT_TRUE(package("system", {{"etc/issue", "Varnholt router\n"}}, systemPackage));
    ASSERT_TRUE(package("web", {{"opt/web/blob", patternBytes(60000, 3)}}, webPackage));
  }
  void TearDown() override {
    delete server;
    if (!mounted.empty()) {
      umount(mounted.c_str());
      rmdir(mounted.c_str());
    }
  }

  bool package(const std::string& name, std::vector<std::pair<std::string, std::string>> files,
               std::string& bytes) {
    std::string source = work.dir + "/src-" + name;
    for (auto& f : files) {
      std::string path = source + "/" + f.first;
      NetLab::sh("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
      if (!writeHostFile(path, f.second)) return false;
    }
    std::string out = work.dir + "/" + name + ".qpk";
    if (NetLab::sh(TestRoot::buildDir() + "/qpk build --name " + name + " --version 1 " + source +
                   " " + out + " >/dev/null") != 0)
      return false;
    bytes = readHostFile(out);
    return !bytes.empty();
  }

  // Runs the installer against the hostile server until it restarts the machine (a key is
  // pressed for it when it waits after a failure). limitMs bounds the whole run: a client that
  // never stops is a failure of its own.
  SandboxResult install(int limitMs = 90000) {
    before = manifest(root.path());
    SandboxOptions o;
    o.root = root.path();
    o.argv = {"/sbin/init"};
    o.netns = client;
    o.timeoutMs = limitMs;
    Sandbox sandbox(o);
    if (!sandbox.start()) {
      ADD_FAILURE() << sandbox.error();
      return SandboxResult();
    }
    bool keyPressed = false;
    while (sandbox.step(5)) {
      server->serve(20);
      const std::string& out = sandbox.output();
      // After a failure the installer waits for ENTER before it restarts; its prompt may sit
      // in the buffer of a pipe, so the key goes as soon as the failure shows.
      if (!keyPressed && out.find("FATAL ERROR") != std::string::npos) {
        sandbox.send("\n");
        keyPressed = true;
      }
    }
    SandboxResult r = sandbox.wait(5000);
    after = manifest(root.path());
    return r;
  }

  // Lines of the installation system's manifest that the installation added or changed.
  std::string escaped() const {
    std::string text;
    for (const std::string& line : after)
      if (!before.count(line)) text += "added or changed: " + line + "\n";
    for (const std::string& line : before)
      if (!after.count(line)) text += "removed or changed: " + line + "\n";
    return text;
  }

  // The installed system's root partition, mounted read-only on the host.
  std::string mountInstalled() {
    mounted = mountRootPartition(disk, "harden");
    return mounted;
  }

  NetLab lab;
  ServerConfig work;
  TestRoot root{"hardensrv"};
  LoopImage disk{100ULL << 20};
  HostileServer* server = nullptr;
  std::string client, peer, mounted, systemPackage, webPackage;
  std::set<std::string> before, after;
};

// Names with "/" and "..", empty and 500 characters long. The harmless ones are installed or
// refused by the library one by one; the one that climbs out ends the installation.
TEST_F(HardenServer, NamesThatClimbOutAreRefusedAndNothingLeavesTheRoot) {
  std::string climbing = "../../../../../../../../abc.scr";  // exactly what the client keeps
  ASSERT_EQ(climbing.size(), 31u);
  std::string longName = climbing + "/" + std::string(468, 'n');
  ASSERT_EQ(longName.size(), 500u);
  server->setFiles({file("system.qpk", systemPackage),
                    file("etc/net.scr", "ip=10.0.0.1\n"),        // a "/" that stays inside
                    file("", "no name at all"),                  // a package without a name
                    file(std::string(500, 'p'), "500 p's"),      // cut to 31: a package
                    file(longName, "escaped\n"),
                    file("after.scr", "never asked for\n")});
  SandboxResult r = install();
  EXPECT_TRUE(r.restarted()) << r.output;
  EXPECT_NE(r.output.find("\nFATAL ERROR: refused file name from server: " + climbing + "\n"),
            std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Software installed."), std::string::npos) << r.output;
  EXPECT_EQ(escaped(), "");
  std::string installed = mountInstalled();
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(readHostFile(installed + "/etc/net.scr"), "ip=10.0.0.1\n");
  EXPECT_EQ(readHostFile(installed + "/etc/issue"), "Varnholt router\n");
  EXPECT_FALSE(root.exists("/abc.scr"));
  struct stat st;
  EXPECT_NE(stat((installed + "/after.scr").c_str(), &st), 0);
  EXPECT_NE(stat((installed + "/abc.scr").c_str(), &st), 0);
}

// Sizes that lie: larger than the data, zero with data, negative (the end of the list), and
// one beyond any integer (also the end of the list).
TEST_F(HardenServer, SizesThatLieNeitherCrashNorSpill) {
  for (const char* last : {"-5", "99999999999999999999999"}) {
    SCOPED_TRACE(last);
    server->sawWaitForTermination = false;
    server->setFiles({file("system.qpk", systemPackage),
                      fileSized("big.scr", "100000", "only twelve\n"),
                      fileSized("autorun.scr", "0", "zero but data\n"),
                      fileSized("neg.scr", last, "not taken\n"),
                      file("after.scr", "never asked for\n")});
    SandboxResult r = install();
    EXPECT_TRUE(r.restarted()) << r.output;
    EXPECT_NE(r.output.find("\nSoftware installed.\nPress ENTER to reboot\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("FATAL ERROR"), std::string::npos) << r.output;
    EXPECT_TRUE(server->sawWaitForTermination);
    EXPECT_EQ(escaped(), "");
    EXPECT_EQ(root.readFile("/empty"), "zero but data\n");
    std::string installed = mountInstalled();
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(readHostFile(installed + "/big.scr"), "only twelve\n");
    struct stat st;
    EXPECT_NE(stat((installed + "/neg.scr").c_str(), &st), 0);
    EXPECT_NE(stat((installed + "/after.scr").c_str(), &st), 0);
    umount(mounted.c_str());
    rmdir(mounted.c_str());
    mounted.clear();
    ASSERT_TRUE(root.writeFile("/empty", ""));
  }
}

// Before every reply of the file list: a block longer than its header says, a header that
// says more than the block holds, the true reply from a third hardware address, and a flood of
// foreign datagrams (other addresses, other port, broadcasts, garbage). Only the true replies
// count, and every file arrives whole.
TEST_F(HardenServer, LongBlocksFloodsAndAThirdAddressAreIgnored) {
  std::string script = patternBytes(9000, 11);
  server->setFiles({file("system.qpk", systemPackage), file("web.qpk", webPackage),
                    file("big.scr", script)});
  unsigned flooded = 0;
  server->beforeReply = [&](HostileServer& s, int piece, uint16_t sequence, uint16_t ack) {
    if (piece < 0) return;
    std::string junk = patternBytes(700, static_cast<unsigned>(piece));
    s.send(SERVER, CLIENT, sequence, ack, junk + "tail", 700);        // longer than announced
    s.send(SERVER, CLIENT, sequence, ack, junk, 704);                 // shorter than announced
    s.send(THIRD, CLIENT, sequence, ack, junk);                       // a third address
    s.send(SERVER, CLIENT, sequence, ack, junk, -1, s.otherPortFd);   // another source port
    s.send(SERVER, ZERO, sequence, ack, junk);                        // to everyone
    s.send(SERVER, CLIENT, static_cast<uint16_t>(sequence + 1), ack, junk);  // skips one
    s.send(SERVER, CLIENT, sequence, static_cast<uint16_t>(ack + 5), junk);  // acks the future
    if (piece % 4 == 1) {
      for (int i = 0; i < 200; i++, flooded++) {
        std::string garbage = patternBytes(static_cast<size_t>(i * 13 % 1500), i + piece * 1000);
        broadcastFrom(s.fd, garbage.data(), garbage.size());
      }
    }
  };
  SandboxResult r = install();
  EXPECT_TRUE(r.restarted()) << r.output;
  EXPECT_NE(r.output.find("\nSoftware installed.\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("FATAL ERROR"), std::string::npos) << r.output;
  EXPECT_GT(flooded, 1000u);
  EXPECT_EQ(escaped(), "");
  std::string installed = mountInstalled();
  ASSERT_FALSE(installed.empty());
  EXPECT_TRUE(readHostFile(installed + "/big.scr") == script);
  EXPECT_TRUE(readHostFile(installed + "/opt/web/blob") == patternBytes(60000, 3));
  EXPECT_EQ(readHostFile(installed + "/etc/issue"), "Varnholt router\n");
}

// A datagram of 5000 bytes whose header announces a full block of 4076: what the client reads
// of it is exactly 20 + 4076 bytes, but the datagram is longer than announced and must not
// count as the block.
TEST_F(HardenServer, ADatagramCutToTheBufferIsNoBlock) {
  std::string script = patternBytes(5000, 12);
  server->setFiles({file("system.qpk", systemPackage), file("big.scr", script)});
  // Header, blocks and empty block of system.qpk, then the header of big.scr: its first block.
  int firstBlock = static_cast<int>(1 + (systemPackage.size() + MAX_DATA - 1) / MAX_DATA + 1 + 1);
  server->beforeReply = [&](HostileServer& s, int piece, uint16_t sequence, uint16_t ack) {
    if (piece != firstBlock) return;
    s.send(SERVER, CLIENT, sequence, ack, std::string(4980, 'X'), MAX_DATA);
    usleep(50000);  // the long one first
  };
  SandboxResult r = install();
  EXPECT_TRUE(r.restarted()) << r.output;
  EXPECT_NE(r.output.find("\nSoftware installed.\n"), std::string::npos) << r.output;
  EXPECT_EQ(escaped(), "");
  std::string installed = mountInstalled();
  ASSERT_FALSE(installed.empty());
  std::string received = readHostFile(installed + "/big.scr");
  EXPECT_EQ(received.find("XXXX"), std::string::npos) << "the cut datagram was taken as a block";
  EXPECT_TRUE(received == script);
}

// A server that answers a block request only with datagrams the client must refuse, without
// end: the client gives up after its attempts with the protocol's message instead of waiting
// forever, and the package cut short is not installed.
TEST_F(HardenServer, OnlyRefusedRepliesEndWithBadNetworkConnection) {
  server->setFiles({file("system.qpk", systemPackage), file("web.qpk", webPackage)});
  // Silent from the second block of web.qpk on.
  int silentFrom = static_cast<int>(1 + (systemPackage.size() + MAX_DATA - 1) / MAX_DATA + 1 + 2);
  ASSERT_GT(webPackage.size(), 2 * MAX_DATA);
  server->silentFrom = silentFrom;
  int64_t started = nowMicros();
  unsigned answered = 0;
  server->beforeReply = [&](HostileServer& s, int piece, uint16_t sequence, uint16_t ack) {
    if (piece < silentFrom) return;
    for (int i = 0; i < 20; i++, answered++) {
      s.send(THIRD, CLIENT, sequence, ack, "junk");
      s.send(SERVER, CLIENT, sequence, ack, std::string(100, 'j'), 90);
    }
  };
  SandboxResult r = install(120000);
  EXPECT_TRUE(r.restarted()) << r.output;
  EXPECT_NE(r.output.find("\nFATAL ERROR: bad network connection\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Software installed."), std::string::npos);
  EXPECT_GT(answered, 0u);
  // 30 attempts of a second each, and not much more.
  EXPECT_LT(nowMicros() - started, 80LL * 1000000);
  EXPECT_EQ(escaped(), "");
  std::string installed = mountInstalled();
  ASSERT_FALSE(installed.empty());
  struct stat st;
  EXPECT_NE(stat((installed + "/opt/web/blob").c_str(), &st), 0);
  EXPECT_EQ(stat((installed + "/etc/issue").c_str(), &st), 0);
}

}  // namespace
