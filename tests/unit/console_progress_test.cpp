// The progress line: message first, then one dot a second, ended by a line end.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include "console/progress.h"
#include "tests/unit/console_capture.h"

namespace {

// Sleeps the whole time although every tick interrupts the sleep.
void sleepMs(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0) {
  }
}

TEST(ConsoleProgress, ThreeAndAHalfSecondsShowThreeDots) {
  StdoutCapture capture;
  startProgress("Formatting disk");
  sleepMs(3500);
  stopProgress();
  EXPECT_EQ(capture.text(), "Formatting disk...\n");
  // Stopped: the alarm still pending fires into an ignored signal and prints nothing.
  sleepMs(1200);
  EXPECT_EQ(capture.text(), "Formatting disk...\n");
  struct sigaction now;
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(ConsoleProgress, MessageIsOnTheDescriptorBeforeTheFirstDot) {
  // Dots bypass stdio: the message must already have left the stdio buffer.
  StdoutCapture capture;
  startProgress("Looking for harddrives...");
  std::string before = capture.text();
  sleepMs(1300);
  stopProgress();
  EXPECT_EQ(before, "Looking for harddrives...");
  EXPECT_EQ(capture.text(), "Looking for harddrives....\n");
}

TEST(ConsoleProgress, TickKeepsErrno) {
  StdoutCapture capture;
  errno = EBADF;
  progressTick(SIGALRM);
  EXPECT_EQ(errno, EBADF);
  stopProgress();
  alarm(0);
  EXPECT_EQ(capture.text(), ".\n");
}

}  // namespace
