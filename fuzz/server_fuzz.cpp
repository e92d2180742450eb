// The installation server's request handling, fed with conversations of hostile datagrams.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/confine.h"
#include "server/server.h"

namespace {

const unsigned char SERVER_A[MAC_SIZE] = {2, 0, 0, 0, 0x0f, 1};
const unsigned char SERVER_B[MAC_SIZE] = {2, 0, 0, 0, 0x0f, 2};

std::string configDir;
std::vector<Interface> fuzzInterfaces;

void put(const std::string& path, const std::string& content) {
  FILE* f = fopen((configDir + "/" + path).c_str(), "w");
  if (!f) abort();
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string scratch = confineFuzzer(argc, argv);
  silenceStandardOutput();
  configDir = scratch + "/config";
  for (const char* dir : {"", "/drivers", "/files", "/clients"})
    if (mkdir((configDir + dir).c_str(), 0755) != 0) abort();
  put("drivers/default", std::string(5000, 'd'));
  put("drivers/6.1.0-fuzz", "bundle");
  std::string system(9000, 's');
  for (size_t i = 0; i < system.size(); i++) system[i] = static_cast<char>(i * 7);
  put("files/system.qpk", system);
  put("files/autorun.scr", "");
  put("files/net.scr", "ip=10.0.0.1\n");
  put("clients/default", "offer fuzz server\nfile system.qpk\nfile autorun.scr\n");
  put("clients/lab", "# by label\nkeep\nhold\nfile net.scr\nfile renamed.scr net.scr\n");
  put("clients/broken", "file missing.qpk\n");
  put("clients/02:00:00:00:00:02", "offer by address\nfile ../outside\n");
  // Two interfaces, so that a client moving between them is covered. The sockets live in the
  // target's own network namespace, which has no route anywhere: every send goes nowhere.
  for (int i = 0; i < 2; i++) {
    Interface interface;
    interface.name = i ? "fz1" : "fz0";
    memcpy(interface.address, i ? SERVER_B : SERVER_A, MAC_SIZE);
    interface.socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (interface.socket < 0) abort();
    fuzzInterfaces.push_back(interface);
  }
  return 0;
}

// The input is a list of datagrams: a byte whose lowest bit picks the interface, a two-byte
// little-endian length (a datagram above the buffer's size is cut as recvfrom cuts it), the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int freeDescriptor = lowestFreeDescriptor();
  {
    Server server(configDir, fuzzInterfaces);
    NetPacket packet;
    size_t position = 0;
    while (position + 3 <= size) {
      int index = data[position] & 1;
      size_t length = data[position + 1] | data[position + 2] << 8;
      position += 3;
      if (length > size - position) length = size - position;
      size_t kept = length < PACKET_SIZE ? length : PACKET_SIZE;
      packet.clear();
      memcpy(packet.bytes, data + position, kept);
      position += length;
      server.handle(index, packet, static_cast<int>(kept));
    }
    server.sweep();
    server.dropAll();
  }
  // Every file a conversation opened is closed again when the conversation goes.
  if (lowestFreeDescriptor() != freeDescriptor) abort();
  return 0;
}
