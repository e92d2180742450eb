// One client's conversation with the server, keyed by the client's hardware address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "netinstall/packet.h"
#include "server/plan.h"

class Session {
public:
  Session(const unsigned char* client, int interface, const unsigned char* serverAddress);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  unsigned char client[MAC_SIZE];
  unsigned char server[MAC_SIZE];
  int interface;             // index of the server's interface the client talks through
  bool driverOnly = false;   // a DRVR conversation: the driver bundle and nothing else
  Plan plan;
  size_t nextFile = 0;
  int fd = -1;               // the file being sent, -1 between files
  long long offset = 0;      // bytes of it sent so far
  long long totalBytes = 0;  // bytes of every file, for the log
  unsigned filesSent = 0;
  bool finished = false;
  int64_t lastActivity = 0;  // microseconds

  // The broadcast that opened the conversation, to tell a copy of it from a new one.
  std::vector<unsigned char> opening;
  int64_t openedAt = 0;
  bool answeredOpening = false;  // the last reply is still the answer to the broadcast

  uint16_t lastRequest = 0;  // sequence of the last request handled
  uint32_t sentCounter = 0;  // our sequence numbers
  NetPacket reply;
  unsigned replyLength = 0;  // 0: nothing to repeat

  // Builds the reply for data of the given length; false when sequence numbers ran out.
  bool stampReply(unsigned dataLength, uint16_t acknowledgement);
  void closeFile();
};

std::string macString(const unsigned char* address);
