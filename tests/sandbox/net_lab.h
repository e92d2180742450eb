// Network namespaces, veth links and helpers for the network tests; everything made here is
// deleted again when the lab goes out of scope, a failing test included.
#pragma once
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netinstall/packet.h"
#include "sandbox/sandbox.h"

class NetLab {
public:
  NetLab() : tag(std::to_string(getpid() % 100000)) {}
  ~NetLab() {
    for (pid_t pid : children) {
      kill(pid, SIGTERM);
      int status;
      for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(20000);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    for (int fd : sockets) close(fd);
    for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it)
      sh("ip netns del " + *it + " 2>/dev/null");
  }
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  static int sh(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A namespace of this test run: "vn" + role + pid.
  std::string addNamespace(const std::string& role) {
    std::string name = "vn" + role + tag;
    sh("ip netns del " + name + " 2>/dev/null");
    if (sh("ip netns add " + name) != 0) return "";
    namespaces.push_back(name);
    sh("ip -n " + name + " link set lo up");
    return name;
  }

  // A veth pair between two namespaces; the ends get fixed names and addresses. The end in
  // nsB is brought up when upB (the client's end is left for the client to configure).
  bool link(const std::string& nsA, const std::string& ifA, const std::string& macA,
            const std::string& nsB, const std::string& ifB, const std::string& macB,
            bool upA = true, bool upB = true) {
    std::string a = "vt" + tag + "a" + std::to_string(links), b = "vt" + tag + "b" + std::to_string(links);
    links++;
    if (sh("ip link add " + a + " type veth peer name " + b) != 0) return false;
    bool ok = sh("ip link set " + a + " netns " + nsA) == 0 &&
              sh("ip link set " + b + " netns " + nsB) == 0 &&
              sh("ip -n " + nsA + " link set " + a + " name " + ifA + " address " + macA) == 0 &&
              sh("ip -n " + nsB + " link set " + b + " name " + ifB + " address " + macB) == 0 &&
              (!upA || sh("ip -n " + nsA + " link set " + ifA + " up") == 0) &&
              (!upB || sh("ip -n " + nsB + " link set " + ifB + " up") == 0);
    if (!ok) sh("ip link del " + a + " 2>/dev/null");
    return ok;
  }

  // Waits until interface ifname in ns has its carrier and its queue: the kernel gives a veth
  // end its real queue only some time after the far end came up, and drops what is sent before.
  bool waitCarrier(const std::string& ns, const std::string& ifname, int timeoutMs = 5000) {
    std::string command = "ip -n " + ns + " link show " + ifname + " 2>/dev/null";
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      FILE* shown = popen(command.c_str(), "r");
      if (!shown) return false;
      char text[1024] = "";
      size_t n = fread(text, 1, sizeof text - 1, shown);
      text[n] = 0;
      pclose(shown);
      if (strstr(text, "LOWER_UP") && !strstr(text, "qdisc noop")) return true;
      usleep(20000);
    }
    return false;
  }

  // A UDP socket on port `port` of interface `ifname` in namespace ns, made there and used here.
  int socketIn(const std::string& ns, const std::string& ifname, uint16_t port) {
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      sockaddr_in local;
      memset(&local, 0, sizeof local);
      local.sin_family = AF_INET;
      local.sin_port = htons(port);
      if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0 ||
          setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
          setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                     static_cast<socklen_t>(ifname.size() + 1)) < 0 ||
          bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
      if (setns(home, CLONE_NEWNET) != 0) abort();  // never go on in the wrong namespace
    }
    if (home >= 0) close(home);
    if (there >= 0) close(there);
    if (fd >= 0) sockets.push_back(fd);
    return fd;
  }

  // Starts argv in namespace ns (ip netns exec), output appended to logPath.
  pid_t spawnIn(const std::string& ns, const std::vector<std::string>& argv,
                const std::string& logPath) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0) _exit(127);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      for (int fd = 3; fd < 1024; fd++) close(fd);
      std::vector<char*> args;
      static char ip[] = "ip", netns[] = "netns", exec[] = "exec";
      args.push_back(ip);
      args.push_back(netns);
      args.push_back(exec);
      args.push_back(const_cast<char*>(ns.c_str()));
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp("ip", args.data());
      _exit(127);
    }
    children.push_back(pid);
    return pid;
  }

  // Ends a process started with spawnIn (SIGKILL: a server that dies without a word).
  void killChild(pid_t pid, int sig) {
    kill(pid, sig);
    int status;
    waitpid(pid, &status, 0);
    for (auto it = children.begin(); it != children.end(); ++it)
      if (*it == pid) {
        children.erase(it);
        break;
      }
  }

  std::string tag;
  std::vector<std::string> namespaces;
  std::vector<pid_t> children;
  std::vector<int> sockets;
  int links = 0;
};

// Sends bytes from a peer socket to the limited broadcast address, port 5000 (or `port`).
inline bool broadcastFrom(int fd, const void* data, size_t length, uint16_t port = 5000) {
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(length);
}

// One datagram within timeoutMs; its length, or -1.
inline int receiveWithin(int fd, NetPacket& packet, int timeoutMs) {
  pollfd watched = {fd, POLLIN, 0};
  if (poll(&watched, 1, timeoutMs) <= 0) return -1;
  return static_cast<int>(recv(fd, packet.bytes, PACKET_SIZE, 0));
}

// The network client driver as /bin/client of root.
inline bool addNetClient(TestRoot& root) {
  return root.addBinary(TestRoot::buildDir() + "/drivers/driver_net_client", "/bin/client");
}

// Runs /bin/client of root with args, joined to the test's namespace ns.
inline SandboxOptions netClientOptions(const TestRoot& root, const std::string& ns,
                                       const std::vector<std::string>& args,
                                       int timeoutMs = 60000) {
  SandboxOptions o;
  o.root = root.path();
  o.argv = {"/bin/client"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.netns = ns;
  o.timeoutMs = timeoutMs;
  return o;
}

inline void parseMac(const char* text, unsigned char* out) {
  unsigned v[6] = {0};
  sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  for (int i = 0; i < 6; i++) out[i] = static_cast<unsigned char>(v[i]);
}
