// Formatted text on the console, flushed at once.
#pragma once

// Like printf, then stdout is flushed: the text must be on the screen before a child's output
// or a long wait follows, and must not sit in a buffer that a forked child would copy.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
