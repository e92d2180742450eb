// Keeps a fuzz target from touching this machine: a private mount and network namespace in
// which every file system is read-only apart from a scratch tmpfs and the fuzzer's own folders.
#pragma once
#include <string>

// Call once from LLVMFuzzerInitialize with its argc/argv. Returns the path of an empty scratch
// directory (a tmpfs of its own) that the target may write into; aborts when the machine
// could not be confined, so that a target never runs unconfined.
std::string confineFuzzer(int* argc, char*** argv);

// Removes everything below dir (not dir itself), never following a symbolic link.
void emptyDirectory(const std::string& dir);
// The names directly inside dir, sorted.
std::string listDirectory(const std::string& dir);
// The lowest free descriptor number, to notice descriptors a run left open.
int lowestFreeDescriptor();
// Sends standard output to /dev/null: the code under test prints messages for every bad input.
void silenceStandardOutput();
