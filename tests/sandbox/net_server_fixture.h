// installd's configuration folder and a fixture that runs installd in a namespace of its own,
// with clients on links to it; shared by the server tests.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "sandbox/sandbox.h"
#include "tests/sandbox/disk_support.h"
#include "tests/sandbox/net_lab.h"

// Bytes that differ from file to file and from block to block, the same in every run.
inline std::string patternBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(random() & 0xff);
  return bytes;
}

// The installation system of a network installation onto disk: busybox, the installer as
// init, the partitioning and formatting tools, "/TYPE" saying net, and the disk as /dev/hda.
inline bool addNetInstallSystem(TestRoot& root, const LoopImage& disk) {
  bool ok = disk.ok() && root.addBusybox() && root.addInstaller("/sbin/init") &&
            root.addBinary(TestRoot::buildDir() + "/sfdisk", "/sbin/sfdisk") &&
            root.addBinary("/sbin/mke2fs", "/sbin/mke2fs") && root.writeFile("/TYPE", "net\n") &&
            // a screen: the pipes are the console
            root.addDevice("/dev/tty0", "/dev/null") && root.addDevice("/dev/tty9", "/dev/null") &&
            root.addDevice("/dev/hda", disk.device());
  for (const char* dir : {"/mnt", "/floppy", "/proc", "/tmp"}) ok = ok && root.makeDir(dir);
  return ok;
}

inline std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool writeHostFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

inline std::string kernelRelease() {
  utsname system;
  uname(&system);
  return system.release;
}

// The server's folder: drivers/, files/, clients/, removed at the end.
class ServerConfig {
public:
  ServerConfig() {
    char pattern[] = "/tmp/installd-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
    mkdir((dir + "/drivers").c_str(), 0755);
    mkdir((dir + "/files").c_str(), 0755);
    mkdir((dir + "/clients").c_str(), 0755);
  }
  ~ServerConfig() {
    if (!dir.empty()) NetLab::sh("rm -rf '" + dir + "'");
  }
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  bool put(const std::string& relative, const std::string& content) {
    return writeHostFile(dir + "/" + relative, content);
  }
  std::string log() const { return readHostFile(dir + ".log"); }
  std::string logPath() const { return dir + ".log"; }
  std::string dir;
};

// installd in a namespace of its own ("s"), its configuration folder, and clients on links to
// it. The server's log is removed at the end.
class InstalldTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = lab.addNamespace("s");
    ASSERT_FALSE(server.empty());
  }
  void TearDown() override { unlink(config.logPath().c_str()); }
  // A client namespace on its own link to the server namespace, the server's end named serverIf;
  // "" when either cannot be made. The client's end is left for the client to configure.
  std::string addClient(const std::string& role, const std::string& mac,
                        const std::string& serverIf) {
    std::string ns = lab.addNamespace(role);
    if (ns.empty() ||
        !lab.link(ns, "eth0", mac, server, serverIf, "02:00:00:00:0f:" + mac.substr(15), false))
      return "";
    return ns;
  }
  // Starts installd on interface and gives it up to two seconds to say that it listens.
  pid_t startServer(const std::string& interface) {
    pid_t pid = lab.spawnIn(server, {TestRoot::buildDir() + "/installd", "-c", config.dir, "-i",
                                     interface}, config.logPath());
    for (int i = 0; i < 100 && config.log().find("listening") == std::string::npos; i++)
      usleep(20000);
    return pid;
  }
  NetLab lab;
  ServerConfig config;
  std::string server;
};
