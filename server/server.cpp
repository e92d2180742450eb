/*
 * Answers installation clients' datagrams on each interface, keeping one Session per hardware
 * address in sessions. handle checks length and addressing, then passes an opening broadcast (DSCV
 * or DRVR) to openConversation, which builds the plan and the offer, and passes a client's
 * numbered requests to request. request accepts only the next sequence number and repeats the
 * stored reply when a number comes again. For RETR it lets nextPiece walk the plan: a FILE header,
 * blocks and an empty block per file, then DONE. Session::stampReply stamps every reply, which is
 * kept in the session and broadcast by send; sweep and dropAll end conversations.
 */
#include "server/server.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "disk/retry.h"
#include "server/plan.h"

namespace {

// A copy of an opening broadcast that arrives this soon is the network repeating itself; a
// client that really starts again waits out its one-second window first.
const int64_t COPY_WINDOW = 500000;
// A client preparing its disk says nothing for minutes; only a long silence ends a conversation.
const int64_t IDLE_LIMIT = 3600LL * 1000000;

}  // namespace

// Wall-clock microseconds: 12 s and 345678 µs give 12345678.
int64_t now() {
  timeval t;
  gettimeofday(&t, nullptr);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Flushes after every line so the log appears at once even when standard output is a file or a
// pipe.
void logLine(const char* format, ...) {
  char stamp[32];
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  printf("%s ", stamp);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  fflush(stdout);
}

// The first refusal of a MAC always logs, since refusals[mac] starts empty; the same reason again
// stays quiet until openConversation answers that client and erases the entry.
void Server::refuse(const std::string& mac, const std::string& why) {
  std::string& last = refusals[mac];
  if (last != why) logLine("%s: %s", mac.c_str(), why.c_str());
  last = why;
}

// Every reply goes to the broadcast address on PORT through the session's interface. The client is
// named only in the header that stampReply wrote, and the stored reply is sent unchanged each
// time, so repeats are identical.
void Server::send(Session& session) {
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(PORT);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  Interface& interface = interfaces[session.interface];
  // A full send queue loses this copy; the client asks again and gets it then.
  if (sendto(interface.socket, session.reply.bytes, session.replyLength, 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
      errno != EAGAIN && errno != ENOBUFS)
    logLine("%s: send: %s", interface.name.c_str(), strerror(errno));
}

// The datagram must be exactly a header plus the length its header announces: with dataLength 10,
// n must be HEADER_SIZE + 10, and any shorter or longer read is dropped.
void Server::handle(int index, const NetPacket& packet, int n) {
  if (n < static_cast<int>(HEADER_SIZE) ||
      static_cast<unsigned>(n) - HEADER_SIZE != packet.dataLength())
    return;
  const Interface& interface = interfaces[index];
  // Our own broadcasts come back, and other servers' replies go to the clients: neither is ours.
  if (memcmp(packet.source(), interface.address, MAC_SIZE) == 0 || isZeroAddress(packet.source()))
    return;
  // A zero destination marks an opening broadcast, which may replace an existing conversation.
  if (isZeroAddress(packet.destination())) {
    openConversation(index, packet, n);
    return;
  }
  // Requests must be addressed to this interface and come from a client whose conversation started
  // on this same interface.
  if (memcmp(packet.destination(), interface.address, MAC_SIZE) != 0) return;
  auto found = sessions.find(macString(packet.source()));
  if (found == sessions.end() || found->second->interface != index) return;
  request(*found->second, packet);
}

void Server::openConversation(int index, const NetPacket& packet, int n) {
  // DRVR asks for a driver bundle and DSCV for a plan; any other broadcast tag is ignored.
  bool driver = packet.hasTag("DRVR");
  if (!driver && !packet.hasTag("DSCV")) return;
  std::string mac = macString(packet.source());
  int64_t t = now();

  auto found = sessions.find(mac);
  if (found != sessions.end()) {
    Session& old = *found->second;
    // A copy is the same bytes on the same interface within COPY_WINDOW of the first: identical
    // bytes 0.3 s later are a copy, while 0.6 s later they open a new conversation.
    bool copy = old.interface == index && old.opening.size() == static_cast<size_t>(n) &&
                memcmp(old.opening.data(), packet.bytes, n) == 0 && t - old.openedAt < COPY_WINDOW;
    if (copy) {
      // The stored reply is repeated only while it still answers the broadcast; once a request has
      // moved on, the copy gets nothing.
      if (old.answeredOpening) send(old);
      return;
    }
    if (!old.finished && !old.driverOnly && old.filesSent > 0)
      logLine("%s: started again after %u files, %lld bytes", mac.c_str(), old.filesSent,
              old.totalBytes);
    // Erasing destroys the old Session, whose destructor closes any file it was sending; if the
    // new opening is refused below, the client is left with no conversation.
    sessions.erase(found);
  }

  // Built before the request is parsed; on a refusal it goes out of scope and nothing is stored.
  auto session = std::make_unique<Session>(packet.source(), index, interfaces[index].address);
  session->driverOnly = driver;
  session->opening.assign(packet.bytes, packet.bytes + n);
  session->openedAt = t;
  session->lastActivity = t;

  NetPacket& reply = session->reply;
  reply.clear();
  unsigned length;
  if (driver) {
    char release[128];
    if (!parseDriverRequest(packet.data(), packet.dataLength(), release, sizeof release)) {
      refuse(mac, "malformed driver request");
      return;
    }
    std::string bundle = driverBundle(config, release);
    if (bundle.empty()) {
      refuse(mac, std::string("no driver bundle for kernel ") + release);
      return;
    }
    session->plan.origin = bundle;
    // A driver conversation's plan is one file, sent to the client under the name drivers.
    session->plan.files.push_back(PlanFile{"drivers", bundle});
    logLine("%s: driver request for kernel %s: %s", mac.c_str(), release, bundle.c_str());
    length = writeTag(reply, "OFDR");
  } else {
    char label[64];
    if (!parseDiscoveryLabel(packet.data(), packet.dataLength(), label, sizeof label)) {
      refuse(mac, "malformed discovery");
      return;
    }
    std::string error;
    if (!loadPlan(config, mac, label, session->plan, error)) {
      refuse(mac, std::string("label ") + label + ": not offered: " + error);
      return;
    }
    logLine("%s: label %s: offering %s (%zu files%s)", mac.c_str(), label,
            session->plan.origin.c_str(), session->plan.files.size(),
            session->plan.keep ? ", keep configuration" : "");
    length = writeOffer(reply, session->plan.offer.c_str(), session->plan.keep);
  }
  // The answer to a broadcast acknowledges nothing: the client's counters start again at 0.
  refusals.erase(mac);
  // A fresh session's sentCounter is 0, so this stamp cannot fail and the offer carries sequence
  // 1.
  session->stampReply(length, 0);
  session->answeredOpening = true;
  // The client's first request must then carry sequence 1.
  session->lastRequest = 0;
  // The reference is taken before the move empties session; the Session itself stays where it is
  // inside the map.
  Session& s = *session;
  sessions[mac] = std::move(session);
  send(s);
}

// The next piece of the plan: a FILE header, a block, an empty block, or the end of the list.
bool Server::nextPiece(Session& session, uint16_t acknowledgement) {
  // fd below 0 means between files. A file gives a FILE header, then blocks of at most MAX_DATA
  // bytes, then an empty block: 2.5 × MAX_DATA bytes take three blocks, and an empty file takes
  // none. After the last file every RETR gets DONE.
  NetPacket& reply = session.reply;
  reply.clear();
  std::string mac = macString(session.client);
  if (session.fd < 0) {
    if (session.nextFile >= session.plan.files.size()) {
      if (!session.driverOnly)
        logLine("%s: all %u files sent, %lld bytes", mac.c_str(), session.filesSent,
                session.totalBytes);
      return session.stampReply(writeTag(reply, "DONE"), acknowledgement);
    }
    const PlanFile& file = session.plan.files[session.nextFile];
    session.fd = open(file.source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (session.fd < 0 || fstat(session.fd, &info) < 0) {
      // Saying nothing lets the client report the broken connection instead of
      // installing a system with a file missing.
      logLine("%s: cannot open %s: %s", mac.c_str(), file.source.c_str(), strerror(errno));
      session.closeFile();
      // nextFile is not advanced, so the next RETR tries the same file again.
      return false;
    }
    // Longer names are still sent; only the log warns.
    if (file.name.size() > 31)
      logLine("%s: warning: name %s is longer than a client keeps", mac.c_str(),
              file.name.c_str());
    session.offset = 0;
    return session.stampReply(
        writeFileHeader(reply, file.name.c_str(), static_cast<long long>(info.st_size)),
        acknowledgement);
  }
  // pread at the stored offset reads straight into the reply's data area, so no file position is
  // relied on.
  ssize_t n = retryOnEintr([&] { return pread(session.fd, reply.data(), MAX_DATA, session.offset); });
  if (n < 0) {
    logLine("%s: reading %s: %s", mac.c_str(), session.plan.files[session.nextFile].source.c_str(),
            strerror(errno));
    // The offset is unchanged, so the next RETR reads the same block again.
    return false;
  }
  if (n == 0) {
    const PlanFile& file = session.plan.files[session.nextFile];
    // Logged before closeFile, which resets offset to 0.
    logLine("%s: sent %s (%lld bytes)", mac.c_str(), file.name.c_str(), session.offset);
    session.filesSent++;
    session.nextFile++;
    session.closeFile();
    return session.stampReply(0, acknowledgement);
  }
  session.offset += n;
  session.totalBytes += n;
  return session.stampReply(static_cast<unsigned>(n), acknowledgement);
}

// Any packet from the client counts as activity for sweep, even one ignored below.
void Server::request(Session& session, const NetPacket& packet) {
  session.lastActivity = now();
  uint16_t sequence = packet.sequence();
  if (sequence == session.lastRequest && session.replyLength) {
    // The reply got lost (or the request was copied on the way): say it again.
    if (session.lastRequest != 0) send(session);
    return;
  }
  // Only the next number is taken, wrapping through the uint16_t cast: after 7 only 8 is taken,
  // and after 65535 only 0; older and skipped numbers are ignored.
  if (sequence != static_cast<uint16_t>(session.lastRequest + 1)) return;
  std::string mac = macString(session.client);
  bool ok;
  if (packet.hasTag("RETR")) {
    ok = nextPiece(session, sequence);
  } else if (packet.hasTag("YACK")) {
    logLine("%s: offer accepted, preparing its disk", mac.c_str());
    session.reply.clear();
    ok = session.stampReply(writeTag(session.reply, "OKAY"), sequence);
  } else if (packet.hasTag("STRT")) {
    logLine("%s: starting installation", mac.c_str());
    session.reply.clear();
    ok = session.stampReply(writeTag(session.reply, "OKAY"), sequence);
  } else if (packet.hasTag("WTRM")) {
    if (!session.finished)
      logLine("%s: installation complete: %u files, %lld bytes", mac.c_str(), session.filesSent,
              session.totalBytes);
    session.finished = true;
    // lastRequest is not advanced, so each repeat of this WTRM comes through again and is again
    // left unanswered.
    if (session.plan.hold) return;  // the technician ends it at the PC
    session.reply.clear();
    ok = session.stampReply(writeTag(session.reply, "TERM"), sequence);
  } else {
    return;
  }
  // lastRequest and the stored reply stay as they were, so the client's repeat of this request is
  // handled again.
  if (!ok) {
    if (session.sentCounter >= 0xFFFF)
      logLine("%s: conversation too long for 16-bit sequence numbers", mac.c_str());
    return;
  }
  session.lastRequest = sequence;
  // From here on, a late copy of the opening broadcast no longer triggers a resend.
  session.answeredOpening = false;
  send(session);
}

// erase returns the next iterator, so removing entries during the walk skips none.
void Server::sweep() {
  int64_t t = now();
  for (auto it = sessions.begin(); it != sessions.end();) {
    Session& s = *it->second;
    if (t - s.lastActivity > IDLE_LIMIT) {
      // Finished installations and driver conversations end without a log line.
      if (!s.finished && !s.driverOnly)
        logLine("%s: silent for an hour, dropped after %u files, %lld bytes", it->first.c_str(),
                s.filesSent, s.totalBytes);
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::dropAll() {
  for (auto& entry : sessions) {
    Session& s = *entry.second;
    // A nonzero lastRequest means the client got past the offer.
    if (!s.finished && !s.driverOnly && s.lastRequest)
      logLine("%s: unfinished at shutdown after %u files, %lld bytes", entry.first.c_str(),
              s.filesSent, s.totalBytes);
  }
  sessions.clear();
}
