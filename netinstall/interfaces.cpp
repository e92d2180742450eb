// Finding the interfaces, bringing them up without IP configuration, and their UDP sockets.
#include "netinstall/interfaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "disk/retry.h"
#include "netinstall/packet.h"

NetInterface::NetInterface(const unsigned char* address) : socket(-1) {
  memcpy(hardwareAddress, address, sizeof hardwareAddress);
  memset(&destination, 0, sizeof destination);
  memset(&lastSource, 0, sizeof lastSource);
}

static void copyName(ifreq& request, const char* name) {
  memset(&request, 0, sizeof request);
  memcpy(request.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
}

// Each step after the socket exists leaves it open on failure: the caller closes it.
bool NetInterface::open(const char* name, uint16_t port) {
  socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket < 0) return false;
  int one = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) return false;
  fcntl(socket, F_SETFL, O_NONBLOCK);
  // Tied to its device before it is bound, so that every interface can hold the same port.
  if (setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name,
                 static_cast<socklen_t>(strlen(name) + 1)) < 0)
    return false;

  ifreq request;
  copyName(request, name);
  if (ioctl(socket, SIOCGIFFLAGS, &request) < 0) return false;
  request.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_PROMISC;
  if (ioctl(socket, SIOCSIFFLAGS, &request) < 0) return false;

  // No IP configuration is needed: a card without an address gets 0.0.0.0 so that it
  // sends and receives limited broadcasts; an address already there is kept.
  copyName(request, name);
  if (ioctl(socket, SIOCGIFADDR, &request) < 0) {
    copyName(request, name);
    sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    address->sin_port = 0;
    if (ioctl(socket, SIOCSIFADDR, &request) < 0) return false;
  }

  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return false;

  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return true;
}

void NetInterface::close() {
  if (socket > 0) ::close(socket);
  socket = -1;
}

int NetInterface::send(const void* data, unsigned length) {
  return static_cast<int>(sendto(socket, data, length, 0,
                                 reinterpret_cast<const sockaddr*>(&destination), 16));
}

int NetInterface::receive(void* buffer) {
  socklen_t size = 16;
  // With MSG_TRUNC the result is the datagram's real length. A longer one is still read as its
  // first 4096 bytes, but marked: cut to the buffer it could pass for a full block.
  ssize_t n = recvfrom(socket, buffer, PACKET_SIZE, MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&lastSource), &size);
  lastCut = false;
  if (n < 0) return -1;
  if (n > static_cast<ssize_t>(PACKET_SIZE)) {
    lastCut = true;
    n = PACKET_SIZE;
  }
  // Only the protocol's own port talks to us; anything else is consumed and dropped.
  if (lastSource.sin_port != destination.sin_port) return -1;
  return static_cast<int>(n);
}

int NetInterface::waitPacket(void* buffer, uint32_t timeoutMicros) {
  if (socket <= 0 || socket >= FD_SETSIZE) return -1;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval timeout;
  timeout.tv_sec = timeoutMicros / 1000000;
  timeout.tv_usec = timeoutMicros % 1000000;
  if (select(socket + 1, &readable, nullptr, nullptr, &timeout) <= 0) return -1;
  return receive(buffer);
}

int NetInterface::waitPacketOrKey(void* buffer, timeval& timeout) {
  if (socket <= 0 || socket >= FD_SETSIZE) return 0;
  fd_set readable;
  // The set is rebuilt for every call of select, and the time left carries over.
  int ready = retryOnEintr([&] {
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    FD_SET(socket, &readable);
    return select(socket + 1, &readable, nullptr, nullptr, &timeout);
  });
  if (ready < 0) return 0;
  if (ready == 0) return -1;
  if (FD_ISSET(0, &readable)) return -2;
  return receive(buffer);
}

void closeInterfaces(NetInterface** interfaces, uint32_t count) {
  if (!interfaces) return;
  for (uint32_t i = 0; i < count; i++) {
    if (!interfaces[i]) continue;
    interfaces[i]->close();
    delete interfaces[i];
  }
  delete[] interfaces;
}

// The interface name is the first word of a line, cut at its colon ("eth0:" or "eth0:123").
static bool interfaceName(const char* line, char* name, unsigned size) {
  while (*line == ' ' || *line == '\t') line++;
  unsigned length = 0;
  while (line[length] && line[length] != ' ' && line[length] != '\t' && line[length] != '\n')
    length++;
  const char* colon = static_cast<const char*>(memchr(line, ':', length));
  if (!colon) return false;
  length = static_cast<unsigned>(colon - line);
  if (length >= size) length = size - 1;
  memcpy(name, line, length);
  name[length] = 0;
  return true;
}

NetInterface** openInterfaces(uint32_t& count) {
  count = 0;
  FILE* list = fopen("/proc/net/dev", "r");
  if (!list) return nullptr;
  char line[256];
  unsigned lines = 0;
  while (fgets(line, sizeof line, list)) lines++;
  if (lines < 3) {
    fclose(list);
    return nullptr;
  }
  uint32_t slots = lines - 2;
  int query = ::socket(AF_INET, SOCK_RAW, 250);
  if (query < 0) {
    fclose(list);
    return nullptr;
  }
  NetInterface** interfaces = new NetInterface*[slots]();
  rewind(list);
  bool failed = !fgets(line, sizeof line, list) || !fgets(line, sizeof line, list);
  // The list may have grown since it was counted: never fill more slots than were made.
  while (!failed && count < slots && fgets(line, sizeof line, list)) {
    char name[IFNAMSIZ];
    if (!interfaceName(line, name, sizeof name)) continue;
    ifreq request;
    copyName(request, name);
    if (ioctl(query, SIOCGIFHWADDR, &request) < 0) {
      failed = true;
      break;
    }
    const unsigned char* address = reinterpret_cast<unsigned char*>(request.ifr_hwaddr.sa_data);
    if (isZeroAddress(address)) continue;
    NetInterface* interface = new NetInterface(address);
    if (interface->open(name, INSTALL_PORT)) {
      interfaces[count++] = interface;
    } else {
      interface->close();
      delete interface;
    }
  }
  ::close(query);
  fclose(list);
  if (failed || count == 0) {
    closeInterfaces(interfaces, count);
    count = 0;
    return nullptr;
  }
  return interfaces;
}

const char* macText(const unsigned char* address) {
  static char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1],
           address[2], address[3], address[4], address[5]);
  return text;
}

int64_t nowMicros() {
  timeval now;
  if (gettimeofday(&now, nullptr) < 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}
