// Key input and the fixed questions of the console dialogue.
#pragma once

void waitForKey(int key);
bool askYesNo(const char* question);
void showBanner(const char* subtitle);
bool askKeepConfig();
bool confirmErase();
