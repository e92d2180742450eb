// The installation server's request handling: one Server answers the datagrams of every
// client on the interfaces it was given, keeping one conversation per client.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netinstall/packet.h"
#include "server/session.h"

const uint16_t PORT = 5000;

struct Interface {
  std::string name;
  unsigned char address[MAC_SIZE];
  int socket = -1;
};

// One line of the server's log on standard output, with the date and time in front.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Microseconds since the epoch.
int64_t now();

class Server {
public:
  Server(const std::string& config, std::vector<Interface>& interfaces)
      : config(config), interfaces(interfaces) {}
  // A datagram of n bytes read on interfaces[index].
  void handle(int index, const NetPacket& packet, int n);
  // Forgets conversations silent for an hour.
  void sweep();
  // Ends every conversation, logging those cut short (the server is stopping).
  void dropAll();

private:
  std::string config;
  std::vector<Interface>& interfaces;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  // Why each client was last turned away: a client asks again every second, the log says it once.
  std::map<std::string, std::string> refusals;

  void refuse(const std::string& mac, const std::string& why);

  void send(Session& session);
  void openConversation(int index, const NetPacket& packet, int n);
  void request(Session& session, const NetPacket& packet);
  bool nextPiece(Session& session, uint16_t acknowledgement);
};
