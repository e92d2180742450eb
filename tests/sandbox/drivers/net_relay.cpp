// A lossy wire for the fault tests: forwards Ethernet frames between two interfaces of its
// namespace, dropping, duplicating and delaying (so reordering) a set share of them, with a
// fixed seed so that a failing run can be repeated.
//   driver_net_relay IF_A IF_B SEED LOSS% DUP% REORDER%
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

int64_t nowMicros() {
  timeval t;
  gettimeofday(&t, nullptr);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

int openSide(const char* name) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll address;
  memset(&address, 0, sizeof address);
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(name));
  if (address.sll_ifindex == 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    close(fd);
    return -1;
  }
  packet_mreq promiscuous;
  memset(&promiscuous, 0, sizeof promiscuous);
  promiscuous.mr_ifindex = address.sll_ifindex;
  promiscuous.mr_type = PACKET_MR_PROMISC;
  setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
  return fd;
}

// A locally sent UDP datagram can reach us with its checksum still to be filled in by the
// card; zero means "no checksum" for UDP over IPv4, which the receiver accepts.
void clearUdpChecksum(std::vector<unsigned char>& frame) {
  // Read byte by byte: the IP header after a 14-byte Ethernet header is not aligned.
  const size_t ip = 14;
  if (frame.size() < ip + 20 + 8) return;
  if (frame[12] != 0x08 || frame[13] != 0x00) return;  // IPv4
  if (frame[ip + 9] != IPPROTO_UDP) return;
  if (((frame[ip + 6] & 0x1f) | frame[ip + 7]) != 0) return;  // a later fragment: no UDP header
  size_t udp = ip + (frame[ip] & 0x0f) * 4u;
  if (frame.size() < udp + 8) return;
  frame[udp + 6] = 0;
  frame[udp + 7] = 0;
}

struct Delayed {
  int64_t due;
  int out;
  std::vector<unsigned char> frame;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s IF_A IF_B SEED LOSS%% DUP%% REORDER%%\n", argv[0]);
    return 2;
  }
  int sides[2] = {openSide(argv[1]), openSide(argv[2])};
  if (sides[0] < 0 || sides[1] < 0) {
    perror("relay: interfaces");
    return 1;
  }
  std::mt19937 random(static_cast<unsigned>(atoi(argv[3])));
  std::uniform_int_distribution<int> percent(0, 99);
  int loss = atoi(argv[4]), duplicate = atoi(argv[5]), reorder = atoi(argv[6]);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  std::deque<Delayed> delayed;
  unsigned long frames = 0, dropped = 0, copied = 0, late = 0;
  std::vector<unsigned char> frame(65536);
  while (!stopping) {
    int64_t now = nowMicros();
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->due <= now) {
        send(it->out, it->frame.data(), it->frame.size(), 0);
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
    pollfd watched[2] = {{sides[0], POLLIN, 0}, {sides[1], POLLIN, 0}};
    if (poll(watched, 2, delayed.empty() ? 200 : 1) < 0 && errno != EINTR) break;
    for (int side = 0; side < 2; side++) {
      if (!(watched[side].revents & POLLIN)) continue;
      sockaddr_ll from;
      socklen_t size = sizeof from;
      ssize_t n = recvfrom(sides[side], frame.data(), frame.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      frames++;
      std::vector<unsigned char> copy(frame.begin(), frame.begin() + n);
      clearUdpChecksum(copy);
      int out = sides[1 - side];
      if (percent(random) < loss) {
        dropped++;
        continue;
      }
      bool twice = percent(random) < duplicate;
      bool hold = percent(random) < reorder;
      // A held frame goes out after whatever passes meanwhile: a few milliseconds later.
      if (hold) {
        late++;
        delayed.push_back({nowMicros() + 2000 + percent(random) * 100, out, copy});
      } else {
        send(out, copy.data(), copy.size(), 0);
      }
      if (twice) {
        copied++;
        delayed.push_back({nowMicros() + 1000 + percent(random) * 50, out, copy});
      }
    }
  }
  printf("frames=%lu dropped=%lu duplicated=%lu delayed=%lu\n", frames, dropped, copied, late);
  return 0;
}
