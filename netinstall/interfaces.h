// Network interfaces of the installing PC: one UDP socket on port 5000 per interface.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

const uint16_t INSTALL_PORT = 5000;

class NetInterface {
public:
  explicit NetInterface(const unsigned char* address);
  unsigned char hardwareAddress[6];
  int socket;                // 0 or less: none, never closed
  sockaddr_in destination;   // 255.255.255.255, port 5000
  sockaddr_in lastSource;    // sender of the last datagram received
  // The last datagram received was longer than the buffer and was cut: it is no packet.
  bool lastCut = false;

  bool open(const char* name, uint16_t port);
  void close();
  int send(const void* data, unsigned length);
  int receive(void* buffer);
  int waitPacket(void* buffer, uint32_t timeoutMicros);
  // timeout is shared across calls: select takes off the time waited.
  int waitPacketOrKey(void* buffer, timeval& timeout);
};

NetInterface** openInterfaces(uint32_t& count);
void closeInterfaces(NetInterface** interfaces, uint32_t count);
const char* macText(const unsigned char* address);
int64_t nowMicros();
