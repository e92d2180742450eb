// What the server hands out: driver bundles per kernel release and a plan per client.
#pragma once
#include <string>
#include <vector>

struct PlanFile {
  std::string name;    // as the client sees it
  std::string source;  // the file on this server
};

struct Plan {
  std::string origin;  // which plan file was used, for the log
  std::string offer;   // the offer's text line
  bool keep = false;
  bool hold = false;   // WTRM unanswered: the PC waits for a key at its console
  std::vector<PlanFile> files;
};

// A name that may be looked up as one file in a configuration folder (no '/', not "." or "..").
bool plainName(const std::string& name);
// The driver bundle for a kernel release: drivers/<release>, else drivers/default; "" when none.
std::string driverBundle(const std::string& config, const std::string& release);
// Reads the plan of a client: clients/<hardware address>, else clients/<label>, else
// clients/default. False (with a message in error) when there is none or it is broken.
bool loadPlan(const std::string& config, const std::string& mac, const std::string& label,
              Plan& plan, std::string& error);
// The plan text itself; files are resolved below filesDir.
bool parsePlan(const std::string& text, const std::string& filesDir, Plan& plan,
               std::string& error);
