// installd against the real client in the sandbox: driver bundles, plans, files, many clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/net_server_fixture.h"

namespace {

// The last pair of this address also names the server's end of the link: addClient turns "01" into
// "02:00:00:00:0f:01", which the client prints back in capitals as "server=02:00:00:00:0F:01".
const std::string CLIENT_MAC = "02:00:00:00:00:01";

class NetServer : public InstalldTest {
protected:
  // Every client root gets the client program plus an /out directory, and the tests read received
  // files back from /out/<name>.
  static bool addClientBinary(TestRoot& root) { return addNetClient(root) && root.makeDir("/out"); }
};

// The sandboxed client runs on the host's kernel, so a bundle named after kernelRelease() should
// be picked over the 50-byte "default" bundle.
TEST_F(NetServer, DriverBundleOfTheClientsKernel) {
  ASSERT_TRUE(config.put("drivers/" + kernelRelease(), patternBytes(10000, 1)));
  ASSERT_TRUE(config.put("drivers/default", patternBytes(50, 2)));
  std::string client = addClient("c", CLIENT_MAC, "s0");
  ASSERT_FALSE(client.empty());
  // The pid is not kept; startServer has already waited up to two seconds for "listening" in the
  // log.
  startServer("s0");
  TestRoot root("netsrv");
  ASSERT_TRUE(addClientBinary(root));
  SandboxResult r = runSandbox(netClientOptions(root, client, {"drivers"}));
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << config.log();
  // The reads add up to the 10000-byte bundle: 4076 + 4076 + 1848 = 10000, and a read of 0 marks
  // its end.
  EXPECT_EQ(r.output, "server=02:00:00:00:0F:01\nread 4076\nread 4076\nread 1848\nread 0\n")
      << config.log();
  EXPECT_NE(config.log().find("drivers/" + kernelRelease()), std::string::npos) << config.log();
}

// The plan is looked up in clients/<address> first, then clients/label, then clients/default; each
// round deletes the plan that won the round before.
TEST_F(NetServer, PlanByHardwareAddressThenLabelThenDefault) {
  ASSERT_TRUE(config.put("files/mac.scr", "by address\n"));
  ASSERT_TRUE(config.put("files/label.scr", "by label\n"));
  ASSERT_TRUE(config.put("files/default.scr", "by default\n"));
  ASSERT_TRUE(config.put("clients/02:00:00:00:00:01",
                         "# this one PC\noffer for this PC\nkeep\nfile mac.scr\n"));
  ASSERT_TRUE(config.put("clients/label", "offer all labelled\nfile label.scr\n"));
  ASSERT_TRUE(config.put("clients/default", "file default.scr\n"));
  std::string client = addClient("c", CLIENT_MAC, "s0");
  ASSERT_FALSE(client.empty());
  startServer("s0");
  // remove is the plan file deleted before the round (nullptr deletes none); offer and file are
  // texts the client's output must contain.
  struct Case {
    const char* remove;
    const char* offer;
    const char* file;
  } cases[] = {
      {nullptr, "offer=for this PC keep=1", "mac.scr"},
      {"clients/02:00:00:00:00:01", "offer=all labelled keep=0", "label.scr"},
      {"clients/label", "offer=installation server keep=0", "default.scr"},
  };
  // Deletions add up over the rounds and the server keeps running, so round three sees only
  // clients/default; the test relies on installd reading the plans again for each client.
  for (const Case& c : cases) {
    if (c.remove) unlink((config.dir + "/" + c.remove).c_str());
    // A fresh root per round, so nothing in /out is left over from an earlier round.
    TestRoot root("netsrv");
    ASSERT_TRUE(addClientBinary(root));
    SandboxResult r = runSandbox(netClientOptions(root, client, {"files", "/out"}));
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << config.log();
    // The default plan has no offer line, yet "offer=installation server" is expected; "keep=1"
    // appears only for the plan that has a keep line.
    EXPECT_NE(r.output.find(c.offer), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("file ") + c.file), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("end of files\nterminated\n"), std::string::npos) << r.output;
  }
}

TEST_F(NetServer, FilesArriveWholeAndTheLogSaysSo) {
  // Despite its name, this array holds file names; contents holds their bytes at the same index.
  const std::string sizes[] = {"empty.scr", "exact.qpk", "big.qpk"};
  std::string contents[] = {"", patternBytes(4076, 3), patternBytes(300001, 4)};
  // The sizes cover an empty file, exactly one 4076-byte chunk, and a file spanning many chunks.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(config.put("files/" + sizes[i], contents[i]));
  ASSERT_TRUE(config.put("files/source-name", "renamed\n"));
  // A second word on a file line names the source in files/, so two names are sent from the 8-byte
  // "source-name".
  ASSERT_TRUE(config.put("clients/default",
                         "offer hello\nfile empty.scr\nfile exact.qpk\nfile big.qpk\n"
                         "file other.scr source-name\n"
                         "file a-name-of-exactly-forty-characters-x.qpk source-name\n"));
  std::string client = addClient("c", CLIENT_MAC, "s0");
  ASSERT_FALSE(client.empty());
  startServer("s0");
  TestRoot root("netsrv");
  ASSERT_TRUE(addClientBinary(root));
  SandboxResult r = runSandbox(netClientOptions(root, client, {"files", "/out"}));
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << config.log();
  // The 40-character name is expected back cut to its first 31 characters; sizes add up to 0 +
  // 4076 + 300001 + 8 + 8 = 304093, the total in the log.
  EXPECT_NE(r.output.find("file empty.scr 0\nfile exact.qpk 4076\nfile big.qpk 300001\n"
                          "file other.scr 8\nfile a-name-of-exactly-forty-charact 8\n"
                          "end of files\nterminated\n"),
            std::string::npos) << r.output;
  // Only the first three files are compared byte for byte; other.scr is compared next, and the cut
  // name is not read back.
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(root.readFile("/out/" + sizes[i]) == contents[i]) << sizes[i];
  EXPECT_EQ(root.readFile("/out/other.scr"), "renamed\n");
  std::string log = config.log();
  for (const char* line : {"02:00:00:00:00:01: sent big.qpk (300001 bytes)",
                           "02:00:00:00:00:01: sent empty.scr (0 bytes)",
                           "02:00:00:00:00:01: installation complete: 5 files, 304093 bytes"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Each case overwrites clients/default with a plan installd must reject, and the log must give the
// reason.
TEST_F(NetServer, BrokenPlansAndClimbingNamesAreNotOffered) {
  struct Case {
    const char* plan;
    const char* logged;
  } cases[] = {
      {"file ../outside\n", "file outside files/: ../outside"},
      {"file missing.qpk\n", "no such file"},
      {"fetch everything\n", "not understood"},
  };
  std::string client = addClient("c", CLIENT_MAC, "s0");
  ASSERT_FALSE(client.empty());
  startServer("s0");
  for (const Case& c : cases) {
    ASSERT_TRUE(config.put("clients/default", c.plan));
    TestRoot root("netsrv");
    ASSERT_TRUE(addClientBinary(root));
    // No offer comes: the client keeps looking until the sandbox's time is up.
    SandboxResult r = runSandbox(netClientOptions(root, client, {"connect"}, 2500));
    // Empty output and a time-out are both required: no offer line at all may reach the client.
    EXPECT_TRUE(r.timedOut) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_NE(config.log().find(c.logged), std::string::npos) << config.log();
  }
}

TEST_F(NetServer, EightClientsAtOnceEachGetTheirOwnFiles) {
  // A bridge in the server namespace joins all eight server ends, so a single installd on br0
  // serves every client.
  ASSERT_EQ(NetLab::sh("ip -n " + server + " link add br0 type bridge && ip -n " + server +
                       " link set br0 up"), 0);
  const int clients = 8;
  std::vector<std::string> namespaces;
  std::vector<std::string> contents;
  for (int i = 0; i < clients; i++) {
    // Addresses 02:00:00:00:00:10 to :17; their last pairs "10" to "17" also give each server end
    // its own address.
    std::string mac = "02:00:00:00:00:1" + std::to_string(i);
    std::string ns = addClient("c" + std::to_string(i), mac, "s" + std::to_string(i));
    ASSERT_FALSE(ns.empty());
    ASSERT_EQ(NetLab::sh("ip -n " + server + " link set s" + std::to_string(i) + " master br0"), 0);
    namespaces.push_back(ns);
    // Sizes 200000 + 1000 * i and seed 100 + i make every client's file distinct in length and in
    // bytes.
    contents.push_back(patternBytes(200000 + 1000 * i, 100 + i));
    std::string own = "own" + std::to_string(i) + ".qpk";
    ASSERT_TRUE(config.put("files/" + own, contents.back()));
    ASSERT_TRUE(config.put("clients/" + mac, "offer for " + mac + "\nfile " + own + "\n"));
  }
  startServer("br0");
  std::vector<std::unique_ptr<TestRoot>> roots;
  std::vector<std::unique_ptr<Sandbox>> sandboxes;
  // All sandboxes are built before any is started, so the eight clients then run at the same time.
  for (int i = 0; i < clients; i++) {
    roots.push_back(std::make_unique<TestRoot>("netsrv" + std::to_string(i)));
    ASSERT_TRUE(addClientBinary(*roots.back()));
    sandboxes.push_back(std::make_unique<Sandbox>(
        netClientOptions(*roots.back(), namespaces[i], {"files", "/out"}, 120000)));
  }
  // Every client is started before any is waited on; waiting happens in index order.
  for (auto& s : sandboxes) ASSERT_TRUE(s->start()) << s->error();
  for (int i = 0; i < clients; i++) {
    SandboxResult r = sandboxes[i]->wait(120000);
    std::string own = "own" + std::to_string(i) + ".qpk";
    EXPECT_TRUE(r.exited && r.exitCode == 0) << i << r.output;
    EXPECT_NE(r.output.find("file " + own + " " + std::to_string(contents[i].size()) +
                            "\nend of files\nterminated\n"),
              std::string::npos) << r.output;
    EXPECT_TRUE(roots[i]->readFile("/out/" + own) == contents[i]) << own;
    // A client must not have received the file of any other client.
    for (int j = 0; j < clients; j++)
      if (j != i) {
        EXPECT_FALSE(roots[i]->exists("/out/own" + std::to_string(j) + ".qpk"));
      }
  }
  // The last client, :17, must have a completion line with one file.
  EXPECT_NE(config.log().find("02:00:00:00:00:17: installation complete: 1 files"), std::string::npos)
      << config.log();
}

}  // namespace
