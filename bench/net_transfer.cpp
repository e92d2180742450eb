// Pieces of the network transfer benchmark (bench/net-transfer runs them in namespaces):
//   bench_net_transfer receive            the installer's client takes one file from installd
//                                          (run in the sandbox: it configures the interfaces)
//   bench_net_transfer tftp HOST FILE BLK  a stop-and-wait TFTP read with the blksize option
//   bench_net_transfer echo PORT           answers every datagram with 4096 bytes
//   bench_net_transfer rtt HOST PORT N     N request/4096-byte-reply round trips; the median
// Each prints name=value lines; times are wall-clock.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netinstall/client.h"
#include "netinstall/interfaces.h"

namespace {

// Converts the microsecond count from nowMicros into seconds as a double, so differences of two
// calls give wall-clock durations with sub-second precision.
double seconds() {
  return static_cast<double>(nowMicros()) / 1e6;
}

// The timer starts after the connection and start request succeed and covers only the first file
// the server offers, from asking for it until read reports its end; connect or requestStart
// failing, or no file coming, returns 1.
int receive() {
  // A /proc that already exists makes mkdir fail, and that failure is not checked; the mount then
  // proceeds as before.
  mkdir("/proc", 0555);
  mount("proc", "/proc", "proc", 0, nullptr);
  InstallClient client;
  client.init();
  char line[512] = "";
  bool keep;
  if (!client.connect("", line, "bench", line, sizeof line, keep) || !client.requestStart()) {
    fprintf(stderr, "receive: no server\n");
    return 1;
  }
  double start = seconds();
  char name[32];
  int size;
  if (!client.nextFile(name, sizeof name, &size)) {
    fprintf(stderr, "receive: no file\n");
    return 1;
  }
  long long total = 0;
  char buffer[4096];
  int n;
  while ((n = client.read(buffer, sizeof buffer)) > 0) total += n;
  double elapsed = seconds() - start;
  // The read loop ends on 0 for the end of the file and on a negative value for a lost connection;
  // only the latter is an error here.
  if (n < 0) {
    fprintf(stderr, "receive: connection lost after %lld bytes\n", total);
    return 1;
  }
  printf("ours_bytes=%lld\nours_seconds=%.3f\n", total, elapsed);
  // Asking for one more file after the first one reads the end of the server's list.
  client.nextFile(nullptr, 0, nullptr);  // the end of the list, so the server logs it
  return 0;
}

// Takes only a numeric IPv4 address, since inet_pton does no name lookup; the port is stored in
// network byte order.
sockaddr_in addressOf(const char* host, int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// poll returning 0 on timeout or -1 on error both count as not readable, so callers treat them
// alike.
bool readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// RFC 1350 with the RFC 2348 block size; resends the last ACK after a second of silence.
int tftp(const char* host, const char* file, int blockSize) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server = addressOf(host, 69);
  // The request is opcode 1 (read) as two big-endian bytes, then NUL-terminated filename, mode
  // "octet", option name "blksize" and its decimal value; the two-argument constructor is needed
  // because the literal starts with a NUL.
  std::string request("\0\1", 2);
  request += file;
  request += '\0';
  request += "octet";
  request += '\0';
  request += "blksize";
  request += '\0';
  request += std::to_string(blockSize);
  request += '\0';
  double start = seconds();
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  std::vector<unsigned char> packet(65536);
  // An ACK is opcode 4 followed by the big-endian block number in bytes 2 and 3, which are updated
  // as blocks arrive.
  unsigned char ack[4] = {0, 4, 0, 0};
  uint16_t expected = 1;
  long long total = 0;
  // TFTP's default block size, used until an OACK confirms the requested one.
  int size = 512;
  sockaddr_in peer;
  for (;;) {
    if (!readable(fd, 1000)) {
      // This holds only while nothing has arrived yet, so the request itself is resent; after an
      // OACK, size has changed and ACK 0 is resent instead, and after data the last block's ACK.
      if (total == 0 && expected == 1 && ack[2] == 0 && ack[3] == 0 && size == 512) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
               sizeof server);
      } else {
        sendto(fd, ack, 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
      continue;
    }
    socklen_t length = sizeof peer;
    ssize_t n = recvfrom(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                         &length);
    if (n < 4) continue;
    // Only the low byte of the opcode is read.
    int opcode = packet[1];
    if (opcode == 5) {
      // packet[3] is the low byte of the error code, and the server's NUL-terminated message
      // starts at byte 4.
      fprintf(stderr, "tftp: error %d: %s\n", packet[3], reinterpret_cast<char*>(&packet[4]));
      return 1;
    }
    if (opcode == 6) {  // OACK: the server took the block size
      size = blockSize;
      ack[2] = ack[3] = 0;
      sendto(fd, ack, 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      continue;
    }
    if (opcode != 3) continue;
    uint16_t block = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    // Both counters are 16-bit, so after block 65535 expected wraps to 0 just as the block number
    // does.
    if (block == expected) {
      total += n - 4;
      ack[2] = packet[2];
      ack[3] = packet[3];
      expected++;
      sendto(fd, ack, 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      // A block shorter than the agreed size, including an empty one, is the last; with size 1428,
      // a 1000-byte block ends the transfer.
      if (n - 4 < size) break;
    } else {
      // A repeated or out-of-order block gets the last accepted block's ACK again, so the server
      // resends what follows it.
      sendto(fd, ack, 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
  }
  double elapsed = seconds() - start;
  printf("tftp_bytes=%lld\ntftp_block=%d\ntftp_seconds=%.3f\n", total, size, elapsed);
  close(fd);
  return 0;
}

// Answers any datagram on any local address, whatever it contains, with 4096 bytes of 'r' sent
// back to its sender; only a failed bind returns.
int echo(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = addressOf("0.0.0.0", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return 1;
  std::vector<char> reply(4096, 'r');
  char request[64];
  for (;;) {
    sockaddr_in from;
    socklen_t length = sizeof from;
    if (recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0)
      continue;
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// A round with no reply within one second is skipped, not counted; the printed value is
// times[size/2] after sorting, e.g. index 2 of four times, and no replies at all returns 1.
int rtt(const char* host, int port, int count) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server = addressOf(host, port);
  std::vector<double> times;
  std::vector<char> reply(8192);
  for (int i = 0; i < count; i++) {
    int64_t start = nowMicros();
    // "RETR" followed by twenty NUL bytes.
    static const char request[24] = "RETR";  // the size of a client's RETR packet
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (!readable(fd, 1000)) continue;
    if (recv(fd, reply.data(), reply.size(), 0) <= 0) continue;
    times.push_back(static_cast<double>(nowMicros() - start));
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  printf("rtt_micros=%.1f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

// Each mode needs its exact argument count; atoi turns non-numeric arguments into 0.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 2) return receive();
  if (mode == "tftp" && argc == 5) return tftp(argv[2], argv[3], atoi(argv[4]));
  if (mode == "echo" && argc == 3) return echo(atoi(argv[2]));
  if (mode == "rtt" && argc == 5) return rtt(argv[2], atoi(argv[3]), atoi(argv[4]));
  fprintf(stderr, "usage: see the top of bench/net_transfer.cpp\n");
  return 2;
}
