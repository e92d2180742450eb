// The installing PC's side of the installation protocol: discovery, exchanges, file transfer.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include "netinstall/interfaces.h"
#include "netinstall/packet.h"

const uint32_t REPLY_TIMEOUT = 1000000;  // microseconds per attempt of an exchange
const long DISCOVERY_WAIT = 1;          // seconds a broadcast window lasts
const int CONFIRM_ATTEMPTS = 5;         // YACK and STRT
const int TRANSFER_ATTEMPTS = 30;       // RETR
const int RESCAN_INTERVAL = 60;         // broadcasts between two rebuilds of the interface table

// Waits for a packet that the conversation accepts; its length, or -1 when the time is up.
int awaitAccepted(NetInterface& interface, NetConversation& conversation, NetPacket& reply,
                  uint32_t timeoutMicros);
// Sends the already stamped request until an accepted reply arrives; its length, or -1.
int exchange(NetInterface& interface, NetConversation& conversation, const NetPacket& request,
             NetPacket& reply, uint32_t timeoutMicros, int attempts);

// One file being received: its header, then its blocks as the reader asks for them.
class FileTransfer {
public:
  FileTransfer(NetInterface* interface, NetConversation* conversation);
  bool requestHeader();
  int read(void* buffer, unsigned length);

  char name[FILE_NAME_MAX + 1];
  int size;
  uint32_t blockLength;
  uint32_t readPosition;
  NetPacket reply;
  NetInterface* interface;
  NetConversation* conversation;

private:
  int requestNext();
};

class InstallClient {
public:
  InstallClient();
  ~InstallClient();
  InstallClient(const InstallClient&) = delete;
  InstallClient& operator=(const InstallClient&) = delete;

  void init();
  bool hasInterfaces() const { return count != 0; }
  const char* interfaceAddressText(uint32_t index) const;
  const char* serverAddressText() const;
  bool broadcast(NetPacket& packet, unsigned dataLength);
  bool waitForAnswer(NetPacket& packet, const char* tag);
  void findDriverServer();
  bool retrieveDrivers();
  void discover(const char* fieldA, const char* fieldB, const char* label, char* line,
                unsigned lineSize, bool& keep);
  bool connect(const char* fieldA, const char* fieldB, const char* label, char* line,
               unsigned lineSize, bool& keep);
  bool requestStart();
  bool nextFile(char* name, unsigned nameSize, int* size);
  int read(void* buffer, unsigned length);
  void waitForTermination();

  uint32_t interfaceCount() const { return count; }
  NetInterface* interfaceAt(uint32_t index) const { return index < count ? interfaces[index] : nullptr; }
  int chosenInterface() const { return chosen; }
  const NetConversation& currentConversation() const { return conversation; }
  int broadcastsSinceRescan() const { return broadcasts; }

private:
  uint32_t count;
  NetInterface** interfaces;
  int chosen;
  NetConversation conversation;
  FileTransfer* transfer;
  int broadcasts;
  timeval discoveryWait;
};
