// Runs one piece of the network client inside the sandbox and prints what it saw, one fact a line.
//   driver_net_client list                 interfaces taken (and kept open until stdin ends)
//   driver_net_client listen MS            datagrams per interface for MS milliseconds
//   driver_net_client key                  waitPacketOrKey with a key and a datagram waiting
//   driver_net_client drivers              retrieveDrivers, then every read of the bundle
//   driver_net_client connect              connect, then the offer
//   driver_net_client rescan               59 broadcasts, a line from stdin, the 60th
//   driver_net_client finish               connect, requestStart, waitForTermination
//   driver_net_client files DIR            connect, requestStart, every file into DIR
//   driver_net_client packages ROOT        connect, requestStart, every file to a package child
//   driver_net_client remote               remoteInstall with an empty drive record
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/say.h"
#include "netinstall/client.h"
#include "netinstall/interfaces.h"
#include "disk/runner.h"
#include "netinstall/remote.h"
#include "startup/state.h"

static bool waitLine() {
  char line[64];
  return fgets(line, sizeof line, stdin) != nullptr;
}

static int list() {
  uint32_t count;
  NetInterface** interfaces = openInterfaces(count);
  say("count=%u\n", count);
  for (uint32_t i = 0; i < count; i++) say("mac=%s\n", macText(interfaces[i]->hardwareAddress));
  say("ready\n");
  waitLine();
  closeInterfaces(interfaces, count);
  return 0;
}

static int listen(int milliseconds) {
  uint32_t count;
  NetInterface** interfaces = openInterfaces(count);
  say("count=%u\nready\n", count);
  int64_t end = nowMicros() + milliseconds * 1000LL;
  NetPacket packet;
  while (nowMicros() < end) {
    for (uint32_t i = 0; i < count; i++) {
      int n = interfaces[i]->waitPacket(packet.bytes, 20000);
      if (n == -1 && interfaces[i]->lastSource.sin_port == 0) continue;
      say("iface=%u n=%d port=%u first=%c\n", i, n, ntohs(interfaces[i]->lastSource.sin_port),
          n > 0 ? packet.bytes[0] : '-');
      memset(&interfaces[i]->lastSource, 0, sizeof interfaces[i]->lastSource);
    }
  }
  closeInterfaces(interfaces, count);
  return 0;
}

static int key() {
  uint32_t count;
  NetInterface** interfaces = openInterfaces(count);
  if (count != 1) return 1;
  say("ready\n");
  // Wait (without reading either) until a datagram and a key are both there. Each is waited
  // for on its own: a poll on both returns at once while only one is ready.
  pollfd datagram = {interfaces[0]->socket, POLLIN, 0};
  pollfd input = {0, POLLIN, 0};
  poll(&datagram, 1, 15000);
  poll(&input, 1, 15000);
  NetPacket packet;
  timeval budget = {5, 0};
  say("first=%d\n", interfaces[0]->waitPacketOrKey(packet.bytes, budget));
  char c;
  if (read(0, &c, 1) != 1) return 1;
  say("second=%d\n", interfaces[0]->waitPacketOrKey(packet.bytes, budget));
  budget = {0, 300000};
  say("third=%d\n", interfaces[0]->waitPacketOrKey(packet.bytes, budget));
  closeInterfaces(interfaces, count);
  return 0;
}

static int drivers() {
  InstallClient client;
  client.init();
  if (!client.retrieveDrivers()) {
    say("retrieve failed\n");
    return 1;
  }
  say("server=%s\n", client.serverAddressText());
  char buffer[4096];
  for (;;) {
    int n = client.read(buffer, sizeof buffer);
    say("read %d\n", n);
    if (n <= 0) break;
  }
  return 0;
}

static bool connect(InstallClient& client) {
  client.init();
  char line[512] = "";
  bool keep = false;
  if (!client.connect("A", line, "label", line, sizeof line, keep)) {
    say("no interfaces\n");
    return false;
  }
  say("offer=%s keep=%d server=%s\n", line, keep, client.serverAddressText());
  return true;
}

static int rescan() {
  InstallClient client;
  client.init();
  NetPacket packet;
  for (int i = 1; i <= 59; i++) {
    packet.clear();
    unsigned length = writeDriverRequest(packet, "test");
    client.broadcast(packet, length);
  }
  say("count=%u after=%d\nready\n", client.interfaceCount(), client.broadcastsSinceRescan());
  waitLine();
  packet.clear();
  unsigned length = writeDriverRequest(packet, "test");
  client.broadcast(packet, length);
  say("count=%u after=%d\n", client.interfaceCount(), client.broadcastsSinceRescan());
  return 0;
}

// Every file into a package installation child rooted at root, as the remote sequence does.
static int packages(const char* root) {
  InstallClient client;
  if (!connect(client) || !client.requestStart()) return 1;
  char name[32];
  int size;
  while (client.nextFile(name, sizeof name, &size)) {
    say("package %s %d\n", name, size);
    if (!streamToInstaller(client, root, false)) {
      // The child must have had its end of input and been waited for: none is left.
      int status;
      bool none = waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
      say("stream failed toolPid=%d children=%s\n", static_cast<int>(toolPid),
          none ? "none" : "left");
      return 1;
    }
  }
  say("end of files\n");
  return 0;
}

static int finish() {
  InstallClient client;
  if (!connect(client)) return 1;
  say("start=%d\n", client.requestStart());
  client.waitForTermination();
  say("terminated\n");
  return 0;
}

static int files(const char* directory) {
  InstallClient client;
  if (!connect(client)) return 1;
  if (!client.requestStart()) {
    say("start refused\n");
    return 1;
  }
  char name[32];
  int size;
  while (client.nextFile(name, sizeof name, &size)) {
    std::string path = std::string(directory) + "/" + name;
    say("file %s %d\n", name, size);
    if (!writeReceivedFile(client, path.c_str())) return 1;
  }
  say("end of files\n");
  client.waitForTermination();
  say("terminated\n");
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdin, nullptr, _IONBF, 0);
  // The client reads the interface list from /proc, which the sandbox leaves to its program.
  mkdir("/proc", 0555);
  mount("proc", "/proc", "proc", 0, nullptr);
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "list") return list();
  if (command == "listen" && argc == 3) return listen(atoi(argv[2]));
  if (command == "key") return key();
  if (command == "drivers") return drivers();
  if (command == "connect") {
    InstallClient client;
    return connect(client) ? 0 : 1;
  }
  if (command == "rescan") return rescan();
  if (command == "finish") return finish();
  if (command == "packages" && argc == 3) return packages(argv[2]);
  if (command == "files" && argc == 3) return files(argv[2]);
  if (command == "remote") {
    DriveInfo drive;
    memset(&drive, 0, sizeof drive);
    bool ok = remoteInstall(drive);
    say("result=%d\n", ok);
    return ok ? 0 : 1;
  }
  return 2;
}
