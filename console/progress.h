// A progress line: a message followed by one dot per second, driven by SIGALRM.
#pragma once

void startProgress(const char* message);
void stopProgress();
void progressTick(int signal);
