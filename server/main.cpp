// installd: the installation server. Answers driver requests and discoveries, sends each
// client the packages and configuration scripts of its plan, and tells it to finish.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/server.h"

namespace {

// Written from the signal handler and read by the main loop, hence volatile sig_atomic_t.
volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

bool openInterface(Interface& interface) {
  // Non-blocking, so the receive loop in main ends with EAGAIN once the queue is empty.
  interface.socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (interface.socket < 0) {
    logLine("%s: socket: %s", interface.name.c_str(), strerror(errno));
    return false;
  }
  ifreq request;
  memset(&request, 0, sizeof request);
  // ifr_name has IFNAMSIZ bytes including the terminator, which the memset already supplies.
  if (interface.name.size() >= IFNAMSIZ) {
    logLine("%s: interface name too long", interface.name.c_str());
    return false;
  }
  memcpy(request.ifr_name, interface.name.c_str(), interface.name.size());
  if (ioctl(interface.socket, SIOCGIFHWADDR, &request) < 0) {
    logLine("%s: no hardware address: %s", interface.name.c_str(), strerror(errno));
    return false;
  }
  memcpy(interface.address, request.ifr_hwaddr.sa_data, MAC_SIZE);
  int one = 1;
  // SO_BINDTODEVICE ties the socket to this one interface for receiving and sending, and the name
  // length passed includes its terminator.
  if (setsockopt(interface.socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0 ||
      setsockopt(interface.socket, SOL_SOCKET, SO_BINDTODEVICE, interface.name.c_str(),
                 static_cast<socklen_t>(interface.name.size() + 1)) < 0) {
    logLine("%s: socket options: %s", interface.name.c_str(), strerror(errno));
    return false;
  }
  // Every broadcast we send comes back to our own socket. A filter in the kernel drops those
  // copies (their payload starts with our hardware address) before they wake us up.
  const unsigned char* a = interface.address;
  // Loads payload bytes 0–3 and compares them with address bytes 0–3, jumping to accept on a
  // mismatch; then it loads payload bytes 4–5 against address bytes 4–5. Only a full match reaches
  // "return 0", which drops the datagram, while 0xffffffff keeps all of it.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8),  // after the 8-byte UDP header
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
               static_cast<uint32_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3], 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(a[4]) << 8 | a[5], 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Failing to attach the filter is only logged: the socket works, but it also receives its own
  // broadcasts.
  if (setsockopt(interface.socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0)
    logLine("%s: no filter for our own broadcasts: %s", interface.name.c_str(), strerror(errno));
  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(PORT);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound to every address at PORT, so broadcasts to the port reach it.
  if (bind(interface.socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    logLine("%s: port %u: %s", interface.name.c_str(), PORT, strerror(errno));
    return false;
  }
  logLine("listening on %s (%s) port %u", interface.name.c_str(),
          macString(interface.address).c_str(), PORT);
  return true;
}

void usage() {
  fprintf(stderr, "usage: installd -c CONFIG_DIR -i INTERFACE [-i INTERFACE ...]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  std::vector<Interface> interfaces;
  int option;
  while ((option = getopt(argc, argv, "c:i:h")) != -1) {
    if (option == 'c') {
      config = optarg;
    } else if (option == 'i') {
      Interface interface;
      interface.name = optarg;
      interfaces.push_back(interface);
    } else {
      usage();
      return 2;
    }
  }
  if (config.empty() || interfaces.empty() || optind != argc) {
    usage();
    return 2;
  }
  struct stat info;
  if (stat(config.c_str(), &info) < 0 || !S_ISDIR(info.st_mode)) {
    fprintf(stderr, "installd: %s: not a configuration folder\n", config.c_str());
    return 2;
  }
  for (Interface& interface : interfaces)
    if (!openInterface(interface)) return 1;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  // Without SA_RESTART, a signal makes poll fail with EINTR, and the loop then sees stopping.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
  // the server.
  signal(SIGPIPE, SIG_IGN);

  Server server(config, interfaces);
  // watched[i] pairs with interfaces[i], and that index is what handle receives.
  std::vector<pollfd> watched(interfaces.size());
  for (size_t i = 0; i < interfaces.size(); i++) {
    watched[i].fd = interfaces[i].socket;
    watched[i].events = POLLIN;
  }
  int64_t lastSweep = now();
  NetPacket packet;
  while (!stopping) {
    int ready = poll(watched.data(), watched.size(), 1000);
    if (ready < 0 && errno != EINTR) {
      logLine("poll: %s", strerror(errno));
      break;
    }
    // When poll timed out (ready is 0), no socket is scanned.
    for (size_t i = 0; ready > 0 && i < watched.size(); i++) {
      if (!(watched[i].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_in from;
        socklen_t size = sizeof from;
        // MSG_TRUNC gives the datagram's real length: one cut to the buffer is no request.
        ssize_t n = recvfrom(interfaces[i].socket, packet.bytes, PACKET_SIZE, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &size);
        // Any error, including EAGAIN on an empty queue, stops draining this socket.
        if (n < 0) break;
        // Only datagrams sent from PORT are handled; with MSG_TRUNC, an n larger than PACKET_SIZE
        // marks a cut datagram, which is dropped.
        if (from.sin_port != htons(PORT) || n > static_cast<ssize_t>(PACKET_SIZE)) continue;
        server.handle(static_cast<int>(i), packet, static_cast<int>(n));
      }
    }
    // The 1000 ms poll timeout means this check runs at least about once a second, even with no
    // traffic.
    if (now() - lastSweep > 10000000) {
      server.sweep();
      lastSweep = now();
    }
  }
  // Runs once the loop ends, on a signal or a poll error.
  server.dropAll();
  logLine("stopped");
  for (Interface& interface : interfaces) close(interface.socket);
  return 0;
}
