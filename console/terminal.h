// Raw, key-at-a-time terminal mode and back.
#pragma once
#include <termios.h>

class Terminal {
public:
  Terminal();
  void setRaw();
  void restore();
  bool isRaw() const { return raw; }

private:
  struct termios saved;
  bool raw;
};
